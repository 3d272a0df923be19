/*
 * Counts song reports from any thread under FLock and turns them into grouped desktop
 * notifications. Each report then has Schedule run on the main thread, where a single-shot timer
 * is armed; when it fires, Flush takes the counts, builds the text with Compose and sends it
 * without waiting for the answer. The id in the reply goes into FOurIds, which decides later
 * whether a click belongs to this object.
 */
#include "DesktopNotifier.h"

#include "MainThread.h"
#include "SongBroadcast.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// Ids of notifications kept for their clicks; servers seldom keep more.
constexpr int KeepIds = 64;

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

TDesktopNotifier::TDesktopNotifier(QObject *Parent)
    : QObject(Parent), FTimer(new QTimer(this)),
      FConnectionName(QStringLiteral("zant-notifier-%1").arg(quintptr(this), 0, 16))
{
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this, [this] { Flush(); });
}

TDesktopNotifier::~TDesktopNotifier()
{
    // A failed Connect has already dropped the connection name, so there is something to release
    // only after a successful one.
    if (FConnected)
        QDBusConnection::disconnectFromBus(FConnectionName);
}

void TDesktopNotifier::SetEnabled(std::function<bool()> Enabled)
{
    FEnabled = std::move(Enabled);
}

void TDesktopNotifier::SetTiming(int GatherMilliseconds, int GroupMilliseconds)
{
    FGatherMs = std::max(0, GatherMilliseconds);
    FGroupMs = std::max(0, GroupMilliseconds);
}

void TDesktopNotifier::SongReady(const QString &SongName)
{
    {
        // The report is counted before Schedule is posted, so the flush that follows finds it. The
        // timer belongs to the UI thread and must not be started from here.
        std::lock_guard lock(FLock);
        ++FReady;
        FLastReady = SongName;
    }
    Platform::RunOnMainThread(this, [this] { Schedule(); });
}

void TDesktopNotifier::TaskFailed(const QString &SongName, const QString &Reason)
{
    {
        std::lock_guard lock(FLock);
        ++FFailed;
        FLastFailed = SongName;
        FLastReason = Reason;
    }
    Platform::RunOnMainThread(this, [this] { Schedule(); });
}

void TDesktopNotifier::Schedule()
{
    // A running wait is not restarted, so a steady stream of reports cannot keep pushing the
    // notification back.
    if (FTimer->isActive())
        return;
    // With the default waits and a notification sent 4 s ago, this gives max(1500, 10000 - 4000) =
    // 6000 ms. NowMs is wall-clock time: should the clock be set back, the clamp still limits the
    // wait to 11500 ms.
    qint64 wait = FGatherMs;
    if (FLastSentMs >= 0)
        wait = std::max<qint64>(wait, FLastSentMs + FGroupMs - NowMs());
    FTimer->start(int(std::clamp<qint64>(wait, 0, FGroupMs + FGatherMs)));
}

QString TDesktopNotifier::EscapeMarkup(const QString &Text)
{
    return Text.toHtmlEscaped();
}

TDesktopNotifier::TNote TDesktopNotifier::Compose(int Ready, const QString &LastReady, int Failed,
                                                  const QString &LastFailed, const QString &LastReason)
{
    // Names and reason go into the body as they are, so the caller escapes them first. Ready 3 and
    // Failed 1 give two body lines and a summary with both numbers.
    TNote note;
    QStringList lines;
    if (Ready == 1)
        lines << QStringLiteral("%1 已下载并入库").arg(LastReady.isEmpty() ? QStringLiteral("1 首歌曲") : LastReady);
    else if (Ready > 1)
        lines << QStringLiteral("%1 首歌曲已下载并入库").arg(Ready);
    const QString reason = LastReason.isEmpty() ? QStringLiteral("原因不明") : LastReason;
    // The two-argument arg() fills both places in one pass, so a "%2" inside a song name is not
    // taken for a placeholder.
    if (Failed == 1)
        lines << QStringLiteral("%1 下载失败：%2").arg(LastFailed, reason);
    else if (Failed > 1)
        lines << QStringLiteral("%1 首歌曲下载失败，最近一首 %2：%3").arg(Failed).arg(LastFailed, reason);
    if (Ready > 0 && Failed > 0)
        note.Summary = QStringLiteral("%1 首已入库，%2 首下载失败").arg(Ready).arg(Failed);
    else if (Failed > 0)
        note.Summary = QStringLiteral("歌曲下载失败");
    else
        note.Summary = QStringLiteral("歌曲已入库");
    note.Body = lines.join(u'\n');
    return note;
}

bool TDesktopNotifier::Connect()
{
    if (FConnected)
        return true;
    const QString address = Platform::SessionBusAddress();
    if (address.isEmpty())
        return false;
    QDBusConnection bus = QDBusConnection::connectToBus(address, FConnectionName);
    if (!bus.isConnected()) {
        // Forgotten, so that a bus that comes up later is used.
        QDBusConnection::disconnectFromBus(FConnectionName);
        return false;
    }
    // Naming the service makes Qt deliver only what its owner sends.
    bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                SLOT(ActionInvoked(uint, QString)));
    bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                SLOT(NotificationClosed(uint, uint)));
    FConnected = true;
    return true;
}

void TDesktopNotifier::Flush()
{
    int ready = 0, failed = 0;
    QString lastReady, lastFailed, lastReason;
    {
        // Reading and zeroing the counts under one lock puts every report into exactly one flush.
        // The names stay behind, but are used only when their count is above zero.
        std::lock_guard lock(FLock);
        std::swap(ready, FReady);
        std::swap(failed, FFailed);
        lastReady = FLastReady;
        lastFailed = FLastFailed;
        lastReason = FLastReason;
    }
    // A report counted just before the swap may have its Schedule run after this flush; the timer
    // it starts then finds nothing.
    if (ready == 0 && failed == 0)
        return;
    if (FEnabled && !FEnabled())
        return;
    if (!Connect())
        return;
    const TNote note = Compose(ready, EscapeMarkup(lastReady), failed, EscapeMarkup(lastFailed),
                               EscapeMarkup(lastReason));
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    // The order and exact integer types form the signature of Notify. Id 0 asks for a new
    // notification rather than replacing one, "default" is the action of clicking the notification
    // itself, and -1 leaves the display time to the server.
    call << QStringLiteral("zantKova") << uint(0) << QStringLiteral("folder-download") << note.Summary << note.Body
         << QStringList{QStringLiteral("default"), QStringLiteral("显示窗口")} << QVariantMap() << qint32(-1);
    // Set at sending, not at the reply, so a call that fails still starts the group wait.
    FLastSentMs = NowMs();
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection(FConnectionName).asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *Watcher) {
        const QDBusPendingReply<uint> reply = *Watcher;
        if (!reply.isError()) {
            // At 64 ids the whole set is dropped, after which clicks on those older notifications
            // are ignored.
            if (FOurIds.size() >= KeepIds)
                FOurIds.clear();
            FOurIds.insert(reply.value());
        }
        Watcher->deleteLater();
    });
}

void TDesktopNotifier::ActionInvoked(uint Id, const QString &Key)
{
    Q_UNUSED(Key);
    // The server's signals also report other programs' notifications, so unknown ids are passed
    // over.
    if (FOurIds.contains(Id))
        OnActivated.FireQuietly();
}

void TDesktopNotifier::NotificationClosed(uint Id, uint Reason)
{
    Q_UNUSED(Reason);
    FOurIds.remove(Id);
}
