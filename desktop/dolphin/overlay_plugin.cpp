// Dolphin's emblems for the cloud state of each entry on an NTFS volume: a
// KIO overlay icon plugin.
//
// KIO calls getOverlays() on the main thread, for every item it shows and
// again whenever its directory watch reports the item changed. It answers
// from a cache only, and queues a read of the entry for a thread of its own;
// when the read gives other emblems than the cache held, the cache takes
// them and overlaysChanged() tells KIO, on the main thread. Every ask reads
// again, so an entry changed through the mount (KIO's watch sees the
// inotify event of a setxattr or a write) shows its new state once KIO asks
// again; the plugin keeps no watch of its own beside the one KIO has.
//
// The reads are done one at a time, in the order asked, and their answers
// come in that order. At most QUEUE_MAX entries wait for a read (an ask
// beyond that is not queued, and is read when asked again), and the cache
// holds the answers of the CACHE_MAX entries asked last.

#include "entry_emblems.h"

#include <KOverlayIconPlugin>
#include <QCache>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <condition_variable>
#include <cstddef>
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

QStringList emblems_of(const std::optional<Shown> &shown) {
    QStringList emblems;
    if (shown)
        for (std::string_view e : shown->emblems)
            emblems.append(QString::fromLatin1(e.data(), static_cast<int>(e.size())));
    return emblems;
}

} // namespace

class CirrovaOverlayPlugin : public KOverlayIconPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.kde.overlayicon.cirrova" FILE "cirrova-overlay.json")

  public:
    explicit CirrovaOverlayPlugin(QObject *parent = nullptr) : KOverlayIconPlugin(parent) {
        answers_.setMaxCost(CACHE_MAX);
        worker_ = std::thread([this] { work(); });
    }

    ~CirrovaOverlayPlugin() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        // Answers it posted and this object did not take are dropped with it.
        worker_.join();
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

    // Queues a read of `path`, unless one waits already or the queue is full.
    void ask(const QUrl &url, const QString &path) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= QUEUE_MAX || !waiting_.insert(path.toStdU16String()).second)
                return;
            queue_.push_back({url, path});
        }
        wake_.notify_one();
    }

    // The worker thread: reads each queued entry and posts its emblems.
    void work() {
        EntryReader reader;
        for (;;) {
            Ask next;
            {
                std::unique_lock lock(mutex_);
                if (queue_.empty()) {
                    // Between batches: a file system may have been remounted.
                    reader.forget_file_systems();
                    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                }
                if (stopping_) return;
                next = std::move(queue_.front());
                queue_.pop_front();
                waiting_.erase(next.path.toStdU16String());
            }
            const QByteArray name = QFile::encodeName(next.path);
            const std::optional<Shown> shown =
                reader.read(std::string(name.constData(), static_cast<std::size_t>(name.size())));
            QStringList emblems = emblems_of(shown);
            qCDebug(overlay_log).noquote()
                << "read" << next.path << "as"
                << (shown ? QString::fromStdString(shown->text) : QStringLiteral("nothing"))
                << "emblems" << emblems.join(u',');
            QMetaObject::invokeMethod(
                this,
                [this, next = std::move(next), emblems = std::move(emblems)] {
                    take(next, emblems);
                },
                Qt::QueuedConnection);
        }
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
    std::condition_variable wake_;
    std::deque<Ask> queue_;
    std::unordered_set<std::u16string> waiting_; // the paths in queue_
    bool stopping_ = false;

    std::thread worker_; // last: it starts once the rest is made
};

} // namespace cirrova::dolphin

#include "overlay_plugin.moc"
