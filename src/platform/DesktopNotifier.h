#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus): "12 首歌曲已下载并入库"
// when songs are downloaded and imported, and a task that failed for good
// with its reason. Reports are grouped: the first one waits GatherMs for
// others of the same batch, and at most one notification goes out per
// GroupMs; whatever arrives meanwhile goes into the next one. Clicking a
// notification of ours fires OnActivated (the owner shows its window).
//
// Song names and reasons come from the service: they are escaped before they
// go into the body, which notification servers read as markup. Clicks are
// taken only from the owner of the service's name, and only for the
// notifications this object sent.
//
// Threads. Create, use and destroy on the UI thread, except SongReady and
// TaskFailed, which any thread may call (download workers do). OnActivated
// fires on the UI thread. The enabled check runs on the UI thread.
//
// Failures. Without a session bus, or without a notification service on it,
// nothing is shown and nothing fails: the reports are dropped quietly.
#include "Event.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>

class QTimer;

class TDesktopNotifier : public QObject
{
    Q_OBJECT

public:
    static constexpr int GatherMs = 1500;
    static constexpr int GroupMs = 10000;

    explicit TDesktopNotifier(QObject *Parent = nullptr);
    ~TDesktopNotifier() override;

    // Any thread.
    void SongReady(const QString &SongName);
    void TaskFailed(const QString &SongName, const QString &Reason);

    // Asked before each notification; false drops what was gathered (the
    // operator turned notifications off). Without one: enabled.
    void SetEnabled(std::function<bool()> Enabled);
    // The waits, for tests.
    void SetTiming(int GatherMilliseconds, int GroupMilliseconds);

    TEvent<> OnActivated;

    // The texts of one notification for what was gathered.
    struct TNote
    {
        QString Summary;
        QString Body;
    };
    static TNote Compose(int Ready, const QString &LastReady, int Failed, const QString &LastFailed,
                         const QString &LastReason);
    // The body's markup characters as entities.
    static QString EscapeMarkup(const QString &Text);

private Q_SLOTS:
    void ActionInvoked(uint Id, const QString &Key);
    void NotificationClosed(uint Id, uint Reason);

private:
    // UI thread.
    void Schedule();
    void Flush();
    bool Connect();

    std::function<bool()> FEnabled;
    QTimer *FTimer = nullptr;
    qint64 FLastSentMs = -1;
    int FGatherMs = GatherMs;
    int FGroupMs = GroupMs;
    QString FConnectionName;
    bool FConnected = false;
    QSet<uint> FOurIds;

    std::mutex FLock;  // guards the gathered reports below
    int FReady = 0;
    QString FLastReady;
    int FFailed = 0;
    QString FLastFailed;
    QString FLastReason;
};
