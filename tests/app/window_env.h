// Shared set-up of the window tests: the language the window reads at creation and the pixel
// density its geometry is scaled to, both restored when the test ends.
#pragma once

#include "QtPrinters.h"
#include "UnitKelvo.h"

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

#include <memory>
#include <ostream>

// Readable failure messages for colours and rectangles.
inline void PrintTo(const QColor& c, std::ostream* os) {
    *os << c.name(QColor::HexArgb).toStdString();
}
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << "(" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ")";
}
namespace kelvo {
inline void PrintTo(const TRect& r, std::ostream* os) {
    *os << "(" << r.Left << ", " << r.Top << ") to (" << r.Right << ", " << r.Bottom << ")";
}
} // namespace kelvo

namespace kelvo::test {

// Language and ppi for the windows created while it lives.
class TWindowEnv {
  public:
    TWindowEnv(bool German, int Ppi)
        : FOldLcAll(qgetenv("LC_ALL")), FHadLcAll(qEnvironmentVariableIsSet("LC_ALL")) {
        qputenv("LC_ALL", German ? "de_DE.UTF-8" : "en_US.UTF-8");
        SetScalePpi(Ppi);
    }
    ~TWindowEnv() {
        SetScalePpi(0);
        if (FHadLcAll)
            qputenv("LC_ALL", FOldLcAll);
        else
            qunsetenv("LC_ALL");
    }
    TWindowEnv(const TWindowEnv&) = delete;
    TWindowEnv& operator=(const TWindowEnv&) = delete;

  private:
    QByteArray FOldLcAll;
    bool FHadLcAll;
};

// A window created under the given language and ppi. The ppi stays forced while the window
// lives, so that later relayouts scale the same way.
struct TTestWindow {
    TTestWindow(bool German, int Ppi) : Env(German, Ppi), Form(std::make_unique<TForm1>()) {}
    TWindowEnv Env;
    std::unique_ptr<TForm1> Form;
    TForm1* operator->() const { return Form.get(); }
};

// The bottom edge (exclusive) of a control, in its parent's coordinates.
inline int BottomOf(const QWidget* w) {
    return w->y() + w->height();
}

} // namespace kelvo::test
