// The Dolphin overlay plugin as KIO loads and asks it, on a mounted volume.
//
// Usage: overlay_check PLUGIN_PATH ROOT EXPECTED [--foreign FILE] [--offline PATH]
//
// Finds the plugin among KIO's overlay plugins below PLUGIN_PATH (a
// directory holding kf6/overlayicon/ or kf5/overlayicon/), loads it as
// Dolphin does, and asks getOverlays() for every entry EXPECTED lists, one
// per line: the state and the pin ("-" for none) cirrova-status gives for
// it, and its path below ROOT. Each entry's emblems, once read, must be
// those appearance() gives for that state and pin; FILE (on a file system other
// than NTFS) and a remote URL must get none. With --offline, PATH (below
// ROOT, a local placeholder) is then made online-only through
// system.ntfs_attrib, as ntfs-3g keeps that bit, and not asked again: the
// plugin must see the change and tell the new emblems. Then every entry
// must be answered from the cache as told.
// Prints each mismatch and the time an ask takes from the cache; exits 1
// on a mismatch, 2 on a usage error.

#include <sys/xattr.h>

#include "appearance.h"
#include "ntfs_constants.h"
#include "status_classify.h"

#include <KOverlayIconPlugin>
#include <KPluginMetaData>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace cirrova;

#if QT_VERSION_MAJOR >= 6
const QString NAMESPACE = QStringLiteral("kf6/overlayicon");
#else
const QString NAMESPACE = QStringLiteral("kf5/overlayicon");
#endif
const QString PLUGIN_ID = QStringLiteral("cirrova-overlay");

int failures = 0;

void fail(const std::string &what) {
    std::cerr << "FAIL: " << what << "\n";
    ++failures;
}

std::string text(const QStringList &list) {
    return '[' + list.join(QStringLiteral(", ")).toStdString() + ']';
}

QStringList emblems_of(const Appearance &a) {
    QStringList list;
    for (std::string_view e : a.emblems)
        list.append(QString::fromUtf8(e.data(), static_cast<int>(e.size())));
    return list;
}

std::optional<State> state_named(std::string_view name) {
    for (std::size_t i = 0; i < STATE_NAMES.size(); ++i)
        if (STATE_NAMES[i] == name) return static_cast<State>(i);
    return std::nullopt;
}

std::optional<Pin> pin_named(std::string_view name) {
    if (name == "-") return Pin::none;
    if (name == "pinned") return Pin::pinned;
    if (name == "unpinned") return Pin::unpinned;
    return std::nullopt;
}

struct Entry {
    QString path; // below the root
    Classified classified;
    QStringList expected;
};

// "STATE PIN PATH" lines; nothing on a malformed line.
std::optional<QVector<Entry>> read_expected(const char *file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    QVector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) return std::nullopt;
        const auto state = state_named(std::string_view(line).substr(0, first));
        const auto pin = pin_named(std::string_view(line).substr(first + 1, second - first - 1));
        if (!state || !pin) return std::nullopt;
        Entry e;
        e.path = QString::fromStdString(line.substr(second + 1));
        e.classified = {*state, *pin, false};
        // The emblems do not depend on whether the entry is served.
        e.expected = emblems_of(appearance(Driver::ntfs_3g, e.classified));
        entries.append(e);
    }
    return entries;
}

// KIO's way: the plugins of the namespace, each loaded with QPluginLoader.
KOverlayIconPlugin *load(const QString &plugin_path) {
    QCoreApplication::addLibraryPath(plugin_path);
    for (const KPluginMetaData &data : KPluginMetaData::findPlugins(NAMESPACE)) {
        if (data.pluginId() != PLUGIN_ID) continue;
        QPluginLoader loader(data.fileName());
        auto *plugin = qobject_cast<KOverlayIconPlugin *>(loader.instance());
        if (!plugin)
            fail("cannot load " + data.fileName().toStdString() + ": " +
                 loader.errorString().toStdString());
        return plugin;
    }
    fail("no plugin " + PLUGIN_ID.toStdString() + " in " + plugin_path.toStdString() + "/" +
         NAMESPACE.toStdString());
    return nullptr;
}

class Listener {
  public:
    explicit Listener(KOverlayIconPlugin *plugin) {
        QObject::connect(plugin, &KOverlayIconPlugin::overlaysChanged,
                         [this](const QUrl &url, const QStringList &overlays) {
                             told_[url] = overlays;
                             if (url == awaited_) loop_.quit();
                         });
    }
    // Runs the event loop until the plugin tells `url`'s emblems.
    QStringList wait_for(const QUrl &url) {
        told_.remove(url);
        awaited_ = url;
        loop_.exec();
        awaited_ = QUrl();
        return told_.value(url);
    }
    const QHash<QUrl, QStringList> &told() const { return told_; }

  private:
    QHash<QUrl, QStringList> told_; // the last emblems told of each URL
    QUrl awaited_;
    QEventLoop loop_;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4 || (argc - 4) % 2) {
        std::cerr << "usage: overlay_check PLUGIN_PATH ROOT EXPECTED [--foreign FILE] "
                     "[--offline PATH]\n";
        return 2;
    }
    const QString root = QFile::decodeName(argv[2]);
    QString foreign, offline;
    for (int i = 4; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--foreign")
            foreign = QFile::decodeName(argv[i + 1]);
        else if (option == "--offline")
            offline = QFile::decodeName(argv[i + 1]);
        else {
            std::cerr << "overlay_check: unknown option " << option << "\n";
            return 2;
        }
    }
    auto entries = read_expected(argv[3]);
    if (!entries || entries->isEmpty()) {
        std::cerr << "overlay_check: " << argv[3] << ": no lines, or not STATE PIN PATH\n";
        return 2;
    }
    KOverlayIconPlugin *plugin = load(QFile::decodeName(argv[1]));
    if (!plugin) return 1;
    Listener listener(plugin);
    auto url_of = [&](const QString &path) { return QUrl::fromLocalFile(root + path); };

    // The plugin reads in the order asked and tells in that order: an entry
    // with emblems asked last is told once every other has been read.
    const auto last = std::find_if(entries->crbegin(), entries->crend(),
                                   [](const Entry &e) { return !e.expected.isEmpty(); });
    if (last == entries->crend()) {
        std::cerr << "overlay_check: no entry of " << argv[3] << " has emblems\n";
        return 2;
    }
    const Entry &sentinel = *last;
    const auto asked = std::chrono::steady_clock::now();
    for (const Entry &e : *entries)
        if (&e != &sentinel && !plugin->getOverlays(url_of(e.path)).isEmpty())
            fail(e.path.toStdString() + ": answered before it was read");
    const QUrl remote(QStringLiteral("sftp://example.org/OneDrive/report.txt"));
    if (!plugin->getOverlays(remote).isEmpty()) fail("a remote URL got emblems");
    if (!foreign.isEmpty()) plugin->getOverlays(QUrl::fromLocalFile(foreign));
    plugin->getOverlays(url_of(sentinel.path));
    listener.wait_for(url_of(sentinel.path));
    const std::chrono::duration<double, std::milli> reading =
        std::chrono::steady_clock::now() - asked;
    std::printf("%lld entries asked, all read and told in %.1f ms\n",
                static_cast<long long>(entries->size()), reading.count());

    // Entries without emblems are never told; the others once.
    for (const Entry &e : *entries) {
        const auto told = listener.told().find(url_of(e.path));
        if (e.expected.isEmpty() ? told != listener.told().end()
                                 : told == listener.told().end() || *told != e.expected)
            fail(e.path.toStdString() + ": told " +
                 (told == listener.told().end() ? "nothing" : text(*told)) + ", expected " +
                 text(e.expected) + " (" + std::string(name_of(e.classified.state)) + ")");
    }
    if (!foreign.isEmpty() && listener.told().contains(QUrl::fromLocalFile(foreign)))
        fail(foreign.toStdString() + " (not NTFS) was told emblems");
    if (listener.told().contains(remote)) fail("a remote URL was told emblems");

    // Nothing waits for a read now: only the plugin's watch of the folder
    // can tell the change.
    if (!offline.isEmpty()) {
        const auto e = std::find_if(entries->begin(), entries->end(),
                                    [&](const Entry &x) { return x.path == offline; });
        const QByteArray name = QFile::encodeName(root + offline);
        unsigned char value[4];
        if (e == entries->end() || e->classified.state != State::local) {
            fail(offline.toStdString() + " is not a local placeholder of the list");
        } else if (lgetxattr(name.constData(), "system.ntfs_attrib", value, 4) != 4) {
            fail(offline.toStdString() + ": cannot read system.ntfs_attrib");
        } else if (value[1] |= ntfs::FILE_ATTRIBUTE_OFFLINE >> 8;
                   lsetxattr(name.constData(), "system.ntfs_attrib", value, 4, 0) != 0) {
            fail(offline.toStdString() + ": cannot set FILE_ATTRIBUTE_OFFLINE");
        } else {
            e->classified.state = State::online_only;
            e->expected = emblems_of(appearance(Driver::ntfs_3g, e->classified));
            const QStringList told = listener.wait_for(url_of(offline));
            if (told != e->expected)
                fail(offline.toStdString() + ": made online-only, told " + text(told) +
                     ", expected " + text(e->expected));
            std::printf("%s made online-only: told %s\n", qPrintable(offline), text(told).c_str());
        }
    }

    // What the cache answers.
    for (const Entry &e : *entries) {
        const QStringList cached = plugin->getOverlays(url_of(e.path));
        if (cached != e.expected)
            fail(e.path.toStdString() + ": the cache answers " + text(cached) + ", expected " +
                 text(e.expected));
    }
    if (!foreign.isEmpty() && !plugin->getOverlays(QUrl::fromLocalFile(foreign)).isEmpty())
        fail(foreign.toStdString() + " (not NTFS) got emblems");

    // What an ask from the cache costs on the main thread.
    constexpr int ROUNDS = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < ROUNDS; ++round)
        for (const Entry &e : *entries)
            plugin->getOverlays(url_of(e.path));
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    const auto asks = static_cast<double>(ROUNDS) * static_cast<double>(entries->size());
    std::printf("getOverlays from the cache: %.2f us per ask (%.0f asks)\n", took.count() / asks,
                asks);
    std::printf("%lld entries checked: %s\n", static_cast<long long>(entries->size()),
                failures ? "FAILED" : "as expected");
    delete plugin;
    return failures ? 1 : 0;
}
