#pragma once
// A private session bus (a dbus-daemon of the test's own, its address in
// DBUS_SESSION_BUS_ADDRESS while it runs) with a notification service on it
// that records what it is asked to show, answering ids counting from 1.
//
//   TRecordingNotifications notes;
//   ASSERT_TRUE(notes.Start(Root() + "/bus"));
//   ... the code under test notifies ...
//   EXPECT_EQ(notes.Shown.size(), 1u);
//   notes.Click(1);                 // the service reports a click on id 1
//
// Threads. The service answers on the thread that runs the event loop (the
// test's); Shown is read there too.
#include "ChildProcess.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

class TRecordingNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct TShown
    {
        QString App, Summary, Body;
        QStringList Actions;
    };

    TRecordingNotifications() = default;
    ~TRecordingNotifications() override;

    // Starts the bus with its socket in Folder and takes the service's name.
    bool Start(const QString &Folder);
    QString Address() const { return FAddress; }
    // A click on notification Id as the service reports it; with a Sender
    // name, from another connection (a bystander on the bus) instead.
    void Click(uint Id, const QString &Sender = QString());

    std::vector<TShown> Shown;

public Q_SLOTS:
    uint Notify(const QString &App, uint Replaces, const QString &Icon, const QString &Summary, const QString &Body,
                const QStringList &Actions, const QVariantMap &Hints, int Timeout);
    QStringList GetCapabilities();

private:
    TChildProcess FDaemon;
    QString FAddress;
    QStringList FBystanders;
};
