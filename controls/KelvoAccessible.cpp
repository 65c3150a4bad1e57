/*
 * Hands Qt's accessibility requests for the custom controls to each control's own maker, picked by
 * the object's class name after a link-marked widget gets first claim. The factory is installed at
 * most once per process, and notifications are dropped while accessibility is inactive.
 */
#include "KelvoAccessible.h"

#include <QString>

#include <mutex>

namespace kelvo {

namespace {

QAccessibleInterface* ControlsAccessibleFactory(const QString& ClassName, QObject* Object) {
    if (Object == nullptr)
        return nullptr;
    // A marked label reads as a link whatever its class.
    if (QAccessibleInterface* label = NewLinkLabelAccessible(Object))
        return label;
    if (ClassName == QLatin1String("kelvo::TFlatButton"))
        return NewFlatButtonAccessible(Object);
    if (ClassName == QLatin1String("kelvo::TInfoBox"))
        return NewInfoBoxAccessible(Object);
    if (ClassName == QLatin1String("kelvo::TLinkText"))
        return NewLinkTextAccessible(Object);
    if (ClassName == QLatin1String("kelvo::TRoundCombo"))
        return NewRoundComboAccessible(Object);
    if (ClassName == QLatin1String("QObject"))
        return NewLinkItemAccessible(Object);
    return nullptr;
}

} // namespace

void InstallAccessibleFactory() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(ControlsAccessibleFactory); });
}

void NotifyAccessible(QObject* Object, QAccessible::Event Kind) {
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent ev(Object, Kind);
    QAccessible::updateAccessibility(&ev);
}

} // namespace kelvo
