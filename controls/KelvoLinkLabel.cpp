#include "KelvoLinkLabel.h"

#include "KelvoAccessible.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

namespace kelvo {

namespace {

constexpr const char* kLinkLabelProperty = "kelvoLink";

// A one-line text link made from a label (a widget with the property kelvoLink set): a link
// named by its text whose press action is what Enter does on it.
class TLinkLabelAccessible : public QAccessibleWidget {
  public:
    explicit TLinkLabelAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return widget()->property("text").toString();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.linked = true;
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled()) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(widget(), &press);
        }
    }
};

} // namespace

QAccessibleInterface* NewLinkLabelAccessible(QObject* Object) {
    if (!Object->isWidgetType() || !Object->property(kLinkLabelProperty).toBool())
        return nullptr;
    return new TLinkLabelAccessible(static_cast<QWidget*>(Object));
}

void MarkAsLink(QWidget* ALabel) {
    InstallAccessibleFactory();
    ALabel->setProperty(kLinkLabelProperty, true);
}

} // namespace kelvo
