// cirrova-status's stderr: its messages, its notes and the progress line.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cirrova::status {

// Everything the tool writes to stderr: its messages, the notes -q turns
// off and, when stderr is a terminal and stdout no pipe or socket, one line
// of progress through a long walk, rewritten in place and cleared before
// anything else reaches the terminal, at the end and on SIGINT or SIGTERM.
class Console {
  public:
    explicit Console(bool quiet);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // "cirrova-status: TEXT" on a line of its own.
    void say(const std::string &text);
    // The same, unless -q was given.
    void note(const std::string &text);
    // The source has seen `count` entries and is in `dir`. The clock is read
    // every CHECK_EVERY entries only; the line is drawn at the first look,
    // then at most every INTERVAL.
    void seen(std::uint64_t count, const std::string &dir);
    // Before writing to stdout, which may be the same terminal.
    void before_output();
    // Takes the progress line off the terminal.
    void clear();

  private:
    static constexpr std::uint64_t CHECK_EVERY = 64;
    static constexpr std::chrono::milliseconds INTERVAL{250};

    void draw(std::uint64_t count, const std::string &dir);

    bool notes_, progress_, stdout_tty_;
    std::size_t columns_ = 0; // columns the progress line takes on the screen; 0: none
    std::optional<std::chrono::steady_clock::time_point> drawn_at_;
};

} // namespace cirrova::status
