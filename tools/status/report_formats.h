// The three forms the report is written in on stdout: the table, the list
// of paths (--list, -0) and JSON (--json).

#pragma once

#include "console.h"
#include "report_counts.h"
#include "status_classify.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace cirrova::status {

class Output {
  public:
    explicit Output(Console &console) : console_(console) {}
    virtual ~Output() = default;
    virtual void entry(const Row &e) = 0;
    // What could not be read; it has been said on stderr already.
    virtual void error(std::string_view, std::string_view) {}
    virtual void finish(const Totals &) {}

  protected:
    Console &console_;
};

// A line for each entry under a header, then the totals for people.
class Table : public Output {
  public:
    Table(Console &console, bool human_sizes) : Output(console), human_sizes_(human_sizes) {}
    void entry(const Row &e) override;
    void finish(const Totals &t) override;

  private:
    std::string size_text(const Row &e) const;

    bool human_sizes_;
    bool header_ = false;
};

// The entries, the errors and the totals as one JSON object.
class Json : public Output {
  public:
    explicit Json(Console &console);
    void entry(const Row &e) override;
    void error(std::string_view path, std::string_view message) override;
    void finish(const Totals &t) override;

  private:
    bool first_ = true;
    std::string errors_;
};

// Only the paths of the chosen states, as they are, for other tools to read;
// and an account of the files it leaves out whose content is not wholly on
// the disk.
class List : public Output {
  public:
    // What the list left out of one state.
    struct Left {
        std::uint64_t count = 0, bytes = 0;
    };

    List(Console &console, std::set<State> states, char end);
    void entry(const Row &e) override;

    const Left &left(State s) const { return left_[static_cast<std::size_t>(s)]; }
    // The PATH operands under which entries were left out.
    const std::set<std::size_t> &left_roots() const { return left_roots_; }
    // Whether the name of a file left out holds a newline.
    bool left_newline() const { return left_newline_; }
    std::uint64_t unlisted() const { return unlisted_; }

  private:
    void leave_out(const Row &e);

    std::set<State> states_;
    char end_;
    std::array<Left, STATE_NAMES.size()> left_{};
    std::set<std::size_t> left_roots_;
    bool left_newline_ = false;
    std::uint64_t unlisted_ = 0;
};

} // namespace cirrova::status
