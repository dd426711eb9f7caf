// Dolphin's emblems for the cloud state of each entry on an NTFS volume: a
// KIO overlay icon plugin.
//
// Dolphin calls getOverlays() on its main thread, for every item it shows.
// It answers from a cache only, and queues a read of the entry for a thread
// of its own; when the read gives other emblems than the cache held, the
// cache takes them and overlaysChanged() tells Dolphin, on the main thread.
//
// Refreshing: every ask reads the entry again, so whatever makes Dolphin ask
// again (its listing reporting an item changed) refreshes it; and an inotify
// watch of each folder holding entries of an NTFS volume reads again an
// entry it reports changed. The watch is needed: a change of the NTFS
// attributes alone (a file made online-only) makes Dolphin ask nothing
// again (the listing sees no change it compares, and KF6's KDirWatch only
// polls a FUSE mount's folders), while inotify reports it.
//
// The reads are done one at a time, in the order asked, and their answers
// come in that order. Bounds: at most QUEUE_MAX entries wait for a read (an
// ask beyond that is not queued, and is read when asked again), the cache
// holds the answers of the CACHE_MAX entries asked last, and the watch the
// WATCHED_MAX folders whose entries were read last.

#include "entry_emblems.h"
#include "folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <KOverlayIconPlugin>
#include <QByteArray>
#include <QCache>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

// QT_LOGGING_RULES=cirrova.overlay.debug=true shows every ask and every read.
Q_LOGGING_CATEGORY(overlay_log, "cirrova.overlay", QtWarningMsg)

namespace cirrova::dolphin {

namespace {

constexpr int CACHE_MAX = 50000;
constexpr std::size_t QUEUE_MAX = 50000;
constexpr std::size_t WATCHED_MAX = 64;

QStringList emblems_of(const std::optional<Appearance> &appearance) {
    QStringList emblems;
    if (appearance)
        for (std::string_view e : appearance->emblems)
            emblems.append(QString::fromLatin1(e.data(), static_cast<int>(e.size())));
    return emblems;
}

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

} // namespace

class CirrovaOverlayPlugin : public KOverlayIconPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.kde.overlayicon.cirrova" FILE "cirrova-overlay.json")

  public:
    explicit CirrovaOverlayPlugin(QObject *parent = nullptr)
        : KOverlayIconPlugin(parent), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        answers_.setMaxCost(CACHE_MAX);
        if (wake_ < 0) {
            qCWarning(overlay_log) << "no eventfd:" << strerror(errno) << "- no emblems";
            worker_done_ = true;
        } else {
            worker_ = std::thread([this] { work(); });
        }
    }

    ~CirrovaOverlayPlugin() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        // Answers it posted and this object did not take are dropped with it.
        if (worker_.joinable()) worker_.join();
        if (wake_ >= 0) close(wake_);
    }

    QStringList getOverlays(const QUrl &url) override {
        if (!url.isLocalFile()) return {};
        const QString path = url.toLocalFile();
        ask(url, path);
        const QStringList *known = answers_.object(path);
        QStringList answer = known ? *known : QStringList();
        qCDebug(overlay_log).noquote() << "asked" << path << "answered" << answer.join(u',');
        return answer;
    }

  private:
    struct Ask {
        QUrl url;
        QString path;
    };

    void wake() {
        const std::uint64_t one = 1;
        if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
            // EAGAIN: the counter is full, the worker is woken already.
        }
    }

    // Queues a read of `path`, unless one waits already or the queue is full.
    void ask(const QUrl &url, const QString &path) {
        {
            std::lock_guard lock(mutex_);
            if (worker_done_ || queue_.size() >= QUEUE_MAX ||
                !waiting_.insert(path.toStdU16String()).second)
                return;
            queue_.push_back({url, path});
        }
        wake();
    }

    // The worker thread: reads each queued entry and posts its emblems;
    // posts the entries the watch saw changed.
    void work() {
        EntryReader reader;
        FolderWatch watch(WATCHED_MAX);
        for (;;) {
            std::optional<Ask> next;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (!queue_.empty()) {
                    next = std::move(queue_.front());
                    queue_.pop_front();
                    waiting_.erase(next->path.toStdU16String());
                }
            }
            for (const std::string &path : watch.changed())
                post_changed(path);
            if (!next) {
                // Between batches: a file system may have been remounted.
                reader.forget_file_systems();
                pollfd fds[] = {{wake_, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
                if (poll(fds, watch.fd() < 0 ? 1 : 2, -1) < 0 && errno != EINTR) {
                    qCWarning(overlay_log) << "poll:" << strerror(errno) << "- no more emblems";
                    std::lock_guard lock(mutex_);
                    worker_done_ = true;
                    return;
                }
                std::uint64_t count;
                if (read(wake_, &count, sizeof count) < 0) {
                    // EAGAIN: woken by the watch alone.
                }
                continue;
            }
            const QByteArray name = QFile::encodeName(next->path);
            const std::string path(name.constData(), static_cast<std::size_t>(name.size()));
            const std::optional<Appearance> appearance = reader.read(path);
            if (appearance) watch.watch(folder_of(path));
            QStringList emblems = emblems_of(appearance);
            qCDebug(overlay_log).noquote() << "read" << next->path << "as"
                                           << (appearance ? QString::fromStdString(appearance->text)
                                                          : QStringLiteral("nothing"))
                                           << "emblems" << emblems.join(u',');
            QMetaObject::invokeMethod(
                this,
                [this, read = std::move(*next), emblems = std::move(emblems)] {
                    take(read, emblems);
                },
                Qt::QueuedConnection);
        }
    }

    // From the worker: an entry the watch saw changed is read again, if asked.
    void post_changed(const std::string &path) {
        QMetaObject::invokeMethod(
            this,
            [this, path = QFile::decodeName(QByteArray::fromStdString(path))] {
                if (!answers_.contains(path)) return;
                qCDebug(overlay_log).noquote() << "changed" << path;
                ask(QUrl::fromLocalFile(path), path);
            },
            Qt::QueuedConnection);
    }

    // On the main thread: a read's emblems, told to KIO where they differ
    // from what the cache answered.
    void take(const Ask &read, const QStringList &emblems) {
        const QStringList *known = answers_.object(read.path);
        const bool changed = known ? *known != emblems : !emblems.isEmpty();
        if (!known || changed) answers_.insert(read.path, new QStringList(emblems));
        if (changed) Q_EMIT overlaysChanged(read.url, emblems);
    }

    QCache<QString, QStringList> answers_; // the main thread's only

    std::mutex mutex_; // guards what follows
    std::deque<Ask> queue_;
    std::unordered_set<std::u16string> waiting_; // the paths in queue_
    bool stopping_ = false;
    bool worker_done_ = false;

    int wake_; // an eventfd: the worker's wake-up
    std::thread worker_;
};

} // namespace cirrova::dolphin

#include "overlay_plugin.moc"
