/*
 * Builds the menu first and the icon second, so the four actions exist on a desktop without a tray
 * too. A triggered action or a click on the icon ends in one of the owner's handlers. The tooltip
 * text is kept even when there is no icon to show it.
 */
#include "TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

TTrayIcon::TTrayIcon(QObject *Parent) : QObject(Parent), FMenu(new QMenu())
{
    const struct
    {
        TVerb Verb;
        const char *Text;
    } verbs[] = {{tvShow, "显示窗口"}, {tvPauseAll, "全部暂停"}, {tvResumeAll, "全部开始"}, {tvQuit, "退出"}};
    for (const auto &verb : verbs) {
        QAction *action = FMenu->addAction(QString::fromUtf8(verb.Text));
        FActions[verb.Verb] = action;
        const TVerb which = verb.Verb;
        // The handler is looked up at the trigger, not here, so the owner may set or replace it
        // after construction.
        connect(action, &QAction::triggered, this, [this, which] {
            const std::function<void()> &handler =
                which == tvShow ? OnShow : which == tvPauseAll ? OnPauseAll : which == tvResumeAll ? OnResumeAll : OnQuit;
            if (handler)
                handler();
        });
        if (verb.Verb == tvResumeAll)
            FMenu->addSeparator();
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    QIcon icon = QIcon::fromTheme(QStringLiteral("folder-download"));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_ArrowDown);
    FIcon = new QSystemTrayIcon(icon, this);
    FIcon->setContextMenu(FMenu);
    connect(FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        if ((Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick) && OnShow)
            OnShow();
    });
    FIcon->show();
}

TTrayIcon::~TTrayIcon()
{
    // The icon goes before the menu it refers to: setContextMenu takes no ownership, and FMenu has
    // no parent to delete it.
    delete FIcon;
    delete FMenu;
}

bool TTrayIcon::Available() const
{
    return FAvailableForTest || (FIcon && FIcon->isVisible());
}

void TTrayIcon::SetToolTip(const QString &Text)
{
    if (Text == FToolTip)
        return;
    FToolTip = Text;
    if (FIcon)
        FIcon->setToolTip(Text);
}

QAction *TTrayIcon::Action(TVerb Verb) const
{
    // The verb itself is the index into FActions, so a value outside the enum gets null.
    return Verb >= tvShow && Verb <= tvQuit ? FActions[Verb] : nullptr;
}
