/*
 * Installs, once per process, an accessibility factory that reports three named top-level widget
 * classes as windows and returns null for everything else.
 */
#include "common/WindowAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

QAccessibleInterface* windowInterface(const QString& className, QObject* object) {
    static const QStringList windows = {QStringLiteral("SettingsWindow"),
                                        QStringLiteral("OnboardingWindow"),
                                        QStringLiteral("MenuBarPopoverView")};
    auto* widget = qobject_cast<QWidget*>(object);
    // A null return leaves the object to the next factory or to Qt's default interface.
    if (widget == nullptr || !widget->isWindow() || !windows.contains(className)) {
        return nullptr;
    }
    return new QAccessibleWidget(widget, QAccessible::Window);
}

} // namespace

void WindowAccessibility::install() {
    // A static local's initialiser runs once, so repeated calls add no second factory.
    static const bool installed = [] {
        QAccessible::installFactory(&windowInterface);
        return true;
    }();
    (void)installed;
}
