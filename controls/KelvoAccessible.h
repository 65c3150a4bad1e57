// What screen readers see of the custom controls. One factory, installed once by the first
// control that needs it, hands each control the accessible interface defined next to it.
#pragma once

#include <QAccessible>

class QObject;

namespace kelvo {

// Installs the factory on the first call; later calls do nothing.
void InstallAccessibleFactory();

// Sends Kind for Object to the accessibility bridge; nothing while no screen reader listens.
void NotifyAccessible(QObject* Object, QAccessible::Event Kind);

// The accessible of each control, made by the control's own unit; Object is of the class the
// name says (the factory picks the maker by class name).
QAccessibleInterface* NewFlatButtonAccessible(QObject* Object);
QAccessibleInterface* NewInfoBoxAccessible(QObject* Object);
QAccessibleInterface* NewLinkTextAccessible(QObject* Object);
QAccessibleInterface* NewRoundComboAccessible(QObject* Object);
// nullptr unless Object is the stand-in for the link of a TLinkText.
QAccessibleInterface* NewLinkItemAccessible(QObject* Object);
// nullptr unless Object is a widget marked with MarkAsLink.
QAccessibleInterface* NewLinkLabelAccessible(QObject* Object);

} // namespace kelvo
