#pragma once

// The client's one window: all of its state (the flow) and everything it shows (the
// presentation). Its unit files:
//   UnitKelvoFlow.cpp      start-up, shut-down, the state switch and the busy switch
//   UnitKelvoBuild.cpp     construction: the window's properties, every control, static texts
//   UnitKelvoPanels.cpp    the state panels' layouts, the registration message box, the links
//   UnitKelvoBrand.cpp     the painted brand panel
//   UnitKelvoRegister.cpp  the form: country list, input checks, submit, resend, the answer
//   UnitKelvoPoll.cpp      waiting for the confirmation: the status poll and its triggers
//   UnitKelvoDownload.cpp  download, check, hand-over of the installer, the manual state
//   UnitKelvoWorkers.cpp   the background calls and their hand-back to the window
// and the helpers beside them:
//   KelvoTexts.h/.cpp      every text in German and English, by key (LangText)
//   KelvoFormat.h/.cpp     progress and size formatting and the input checks, without widgets
//   KelvoOps.h             the four background calls
//   KelvoWorkers.h/.cpp    worker threads and the way back to the window's thread
//   KelvoFlag.h            the alive and cancel flags shared with the workers
//   KelvoWarmUp.h/.cpp     first-frame work started before the window exists
//   KelvoProbe.h/.cpp      opt-in measuring probes for the benchmarks
//   main.cpp               the application object, the window, the message loop

#include "KelvoApi.h"
#include "KelvoAuthenticode.h"
#include "KelvoControls.h"
#include "KelvoDownloader.h"
#include "KelvoFields.h"
#include "KelvoFlag.h"
#include "KelvoGfx.h"
#include "KelvoTexts.h"
#include "KelvoWorkers.h"

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace kelvo {

// The window's state; SetState is its only writer.
enum TGuiState { gsRegister, gsWaiting, gsDownload, gsManual };

// A one-line text link (the waiting, download and manual panels' links). It reacts to a left
// click released over it and, because it takes the keyboard focus with Tab, to Enter and Space.
class TClickLabel : public QLabel {
    Q_OBJECT
  public:
    explicit TClickLabel(QWidget* AParent);
    std::function<void()> OnClick;

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    bool FDown = false;
};

class TForm1 : public QWidget {
    Q_OBJECT
  public:
    // Runs the start-up sequence (FormCreate).
    explicit TForm1(QWidget* AParent = nullptr);
    ~TForm1() override;

    // Geometry scale: MulDiv(n, pixels per inch, 96), the controls' Scale (the primary screen's
    // logical DPI unless SetScalePpi forced one).
    int Scale(int n) const { return kelvo::Scale(n); }

    // --- Fields. Public, as a form's fields are: tests and tools may set them directly. ---
    IFlagRef FAlive;
    IFlagRef FDlCancel;
    // The workers' way back to this window; closed when the window is destroyed.
    TPostBoxRef FPost;
    // The activation hook (AppActivate), removed when the window is destroyed.
    QMetaObject::Connection FActivateHook;
    bool FGerman = false;
    QString FLang;
    QString FApiUrl;
    TGuiState FState = gsRegister;
    std::vector<TCountry> FCountries;
    bool FCountriesLoading = false;
    bool FLoadErrShown = false;
    bool FBusy = false;
    bool FPolling = false;
    bool FDownloading = false;
    // The checked installer is with the shell, which has not answered yet.
    bool FLaunching = false;
    QString FToken;
    QString FEmail;
    bool FHaveRegData = false;
    QString FRegFirst;
    QString FRegLast;
    QString FRegCountry;
    QTimer* FTimer = nullptr;
    QImage FLogoPng;
    TRect FCardRect;
    int FLeftW = 0;
    QLabel* FLblTitle = nullptr;
    QLabel* FLblSub = nullptr;
    QWidget* FPanelReg = nullptr;
    QWidget* FPanelWait = nullptr;
    QWidget* FPanelDl = nullptr;
    QWidget* FPanelManual = nullptr;
    TRoundField* FEdFirst = nullptr;
    TRoundField* FEdLast = nullptr;
    TRoundField* FEdEmail = nullptr;
    TRoundCombo* FCbCountry = nullptr;
    QWidget* FLine1 = nullptr;
    QWidget* FLine2 = nullptr;
    TLinkText* FLblPrivacy = nullptr;
    TLinkText* FLnkWeb = nullptr;
    TInfoBox* FMsgReg = nullptr;
    TFlatButton* FBtnReg = nullptr;
    TInfoBox* FBoxWait = nullptr;
    TFlatButton* FBtnResend = nullptr;
    TClickLabel* FLnkOther = nullptr;
    QLabel* FLblDlTitle = nullptr;
    QLabel* FLblDlStatus = nullptr;
    QProgressBar* FProgress = nullptr;
    TClickLabel* FLnkCancelDl = nullptr;
    TInfoBox* FBoxManual = nullptr;
    TFlatButton* FBtnManual = nullptr;
    TClickLabel* FLnkBack = nullptr;

    // --- Life cycle and state (flow) ---
    void FormCreate();
    void FormShow();
    void FormClose();
    void FormDestroy();
    void SetState(TGuiState State);
    void SetBusy(bool Busy);
    QString LangText(const QString& German, const QString& English) const;
    // The window's text Id (KelvoTexts.h) in its language.
    QString LangText(TTextId Id) const;

    // --- Country list and registration (flow) ---
    void LoadCountriesAsync();
    void CountriesLoaded(const std::vector<TCountry>& List, bool Ok, const QString& Err);
    void CountryBeforeOpen();
    QString SelectedIso() const;
    bool ValidateInput(QString& Msg);
    void SubmitClick();
    void ResendClick();
    void StartRegister(bool AResend);
    void RegisterDone(const TRegResult& Res, bool AResend);
    void FieldKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void FieldChange(QObject* Sender);
    void BackToRegistration();

    // --- Confirmation polling (flow) ---
    void PollNow();
    void PollDone(const TRegResult& Res);
    void TimerTick();
    void AppActivate();
    void RaiseWindow();
    void ClearPending();
    void RegistrationComplete();

    // --- Download and installation (flow) ---
    void StartDownload();
    void DownloadProgress(int64_t Received, int64_t Total);
    void CancelDownloadClick();
    // Outcome and Err: how the download ended and the detail text. Trust: the verdict on the
    // downloaded file's publisher signature, found on the worker. Needed: the file's announced
    // size, or -1.
    void DownloadDone(TDownloadOutcome Outcome, const QString& Err, const QString& Target,
                      const TTrustResult& Trust, int64_t Needed = -1);
    // The download is complete and the installer is being checked.
    void DownloadChecking();
    // The connection broke; the download goes on by itself with retry Attempt of Max.
    void DownloadRetrying(int Attempt, int Max);
    // The shell's answer for the installer handed over by DownloadDone; Trust: the verdict of
    // the re-check right before the hand-over.
    void LaunchDone(bool Ok, const QString& Target, const TTrustResult& Trust);
    // The manual panel's message for an installer whose signature was not confirmed.
    void ShowNotTrusted(const TTrustResult& Trust);
    void ManualContinueClick();

    // --- Construction (presentation) ---
    // The window's own properties, client size, FCardRect and FLeftW: the first steps of the
    // start-up sequence, before the logo is loaded and the controls are built.
    void InitWindowFrame();
    QLabel* MakeLabel(QWidget* Parent, const QString& Text, int Left, int Top, int Width,
                      int Height, int FontSize, bool Bold, const QColor& Colour);
    TRoundField* MakeField(QWidget* Parent, TIconKind Icon, int Left, int Top, int Width);
    TClickLabel* MakeLinkLabel(QWidget* Parent, int Top, std::function<void()> Handler);
    QWidget* MakeSeparator(QWidget* Parent, int Top);
    QWidget* MakeStatePanel();
    void BuildControls();
    void BuildRegisterPanel();
    void BuildWaitPanel();
    void BuildDownloadPanel();
    void ApplyTexts();

    // --- Panel layouts, messages and links (presentation) ---
    void LayoutRegPanel();
    // LayoutRegPanel's placement with the controls below the upper separator raised by Lift.
    void PlaceRegControls(int Lift);
    void ShowWaitInfo();
    void LayoutManualPanel();
    void ShowRegMessage(TInfoKind Kind, const QString& Title, const QString& Body);
    void HideRegMessage();
    void PrivacyLinkClick();
    void WebRegLinkClick();
    // The pages the two links open, for the window's language.
    QString PrivacyUrl() const;
    QString WebRegUrl() const;

    // --- Brand panel (presentation) ---
    void FormPaint(QPainter& Canvas);
    QColor BrandColorAt(int y) const;
    void PaintBrand(QPainter& Canvas);
    void SetBrandFont(QPainter& Canvas, const QString& FontName, int Size, bool Bold);
    int DrawBrandText(QPainter& Canvas, const QString& Text, int Top);

  protected:
    // Qt's events, routed to FormPaint, FormShow and FormClose.
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    bool FCentred = false;
};

} // namespace kelvo
