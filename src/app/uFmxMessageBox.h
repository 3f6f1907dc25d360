#pragma once
// Blocking message boxes with fixed captions for warnings and errors. Every box
// goes through a replaceable presenter: the default one shows a parentless
// QMessageBox (so the main window stays usable), tests install one that
// answers and records.
#include <QMessageBox>
#include <QString>
#include <functional>
#include <initializer_list>

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp,
    mbClose
};

// A set of buttons, held as a bit mask: TMsgDlgButtons{mbYes, mbNo},
// TMsgDlgButtons() << mbOK, Buttons.contains(mbCancel).
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> AButtons)
    {
        for (TMsgDlgBtn B : AButtons)
            FBits |= Bit(B);
    }
    constexpr bool contains(TMsgDlgBtn B) const { return (FBits & Bit(B)) != 0; }
    constexpr bool isEmpty() const { return FBits == 0; }
    constexpr TMsgDlgButtons &insert(TMsgDlgBtn B)
    {
        FBits |= Bit(B);
        return *this;
    }
    constexpr TMsgDlgButtons &remove(TMsgDlgBtn B)
    {
        FBits &= ~Bit(B);
        return *this;
    }
    constexpr TMsgDlgButtons &operator<<(TMsgDlgBtn B) { return insert(B); }
    constexpr bool operator==(const TMsgDlgButtons &) const = default;

private:
    static constexpr unsigned Bit(TMsgDlgBtn B) { return 1u << static_cast<unsigned>(B); }
    unsigned FBits = 0;
};

// Button identifiers returned by TFmxMessageBox::Show.
enum : int { mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

// What one box shows.
struct TMessageBoxRequest {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
};

// Shows a box and returns the button pressed (one of the request's Buttons;
// anything else counts as closing the box without a choice).
class TMessageBoxPresenter {
public:
    virtual ~TMessageBoxPresenter() = default;
    virtual QMessageBox::StandardButton Present(const TMessageBoxRequest &Request) = 0;
};

class TFmxMessageBox {
public:
    TFmxMessageBox() = delete;

    // Shows Msg under the caption Title; returns mrOk, mrCancel, mrYes or mrNo.
    // HelpCtx is accepted and not used.
    static int Show(const QString &Title, const QString &Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx);
    static void ShowMessage(const QString &Title, const QString &Msg, TMsgDlgType DlgType);
    static void ShowMessage(const QString &Title, const QString &Msg); // information icon
    static void ShowMessage(const QString &Msg); // empty caption
    static void ShowWarning(const QString &Msg); // "Warning!"
    static void ShowError(const QString &Msg); // "Error!"

    // The mappings Show applies, exposed for the presenters and tests.
    static QMessageBox::Icon IconFor(TMsgDlgType DlgType);
    static QMessageBox::StandardButtons ButtonsFor(TMsgDlgButtons Buttons);
    // The identifier for a pressed button; a button that was not shown (the
    // box was closed) answers as the box's cancel choice: Cancel when shown,
    // else No for Yes/No, else OK.
    static int ResultFor(QMessageBox::StandardButton Pressed, QMessageBox::StandardButtons Shown);

    // Installs a presenter (not owned); nullptr restores the QMessageBox one.
    // Returns the presenter that was installed before.
    static TMessageBoxPresenter *SetPresenter(TMessageBoxPresenter *APresenter);
    static TMessageBoxPresenter *Presenter();

    // Runs before every box waits for its answer, whatever the presenter
    // (the main window lets the serial receive thread go on meanwhile).
    // Returns the hook installed before; an empty one runs nothing.
    static std::function<void()> SetBeforePresent(std::function<void()> Hook);
};

// The default presenter: a parentless QMessageBox, exec(); it blocks the
// caller but leaves the other windows usable.
class TQtMessageBoxPresenter : public TMessageBoxPresenter {
public:
    QMessageBox::StandardButton Present(const TMessageBoxRequest &Request) override;
};
