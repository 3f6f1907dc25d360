/*
 * Every box is routed through a presenter chosen at call time: the one installed with
 * SetPresenter, or a default TQtMessageBoxPresenter. Show maps the dialog type to an icon and the
 * button set to QMessageBox buttons. It runs the before-present hook, presents the request, and
 * turns the pressed button into an mr code. All ShowMessage, ShowWarning and ShowError variants
 * pass an empty button set, so they show OK alone and discard the result.
 */
#include "app/uFmxMessageBox.h"

namespace {

// Null selects the default presenter; an installed presenter is not owned and must outlive its
// use.
TMessageBoxPresenter *GPresenter = nullptr;
std::function<void()> GBeforePresent;

TMessageBoxPresenter &CurrentPresenter()
{
    // Built on the first call of CurrentPresenter and kept until the program ends.
    static TQtMessageBoxPresenter DefaultPresenter;
    return GPresenter ? *GPresenter : DefaultPresenter;
}

} // namespace

QMessageBox::Icon TFmxMessageBox::IconFor(TMsgDlgType DlgType)
{
    switch (DlgType) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtConfirmation: return QMessageBox::Question;
    // Information, Custom and any other value fall through to the Information icon.
    case mtInformation:
    case mtCustom: break;
    }
    return QMessageBox::Information;
}

QMessageBox::StandardButtons TFmxMessageBox::ButtonsFor(TMsgDlgButtons Buttons)
{
    // Sets are compared as a whole: only these three exact sets map, so {mbYes, mbNo, mbAbort},
    // {mbOK, mbHelp} or an empty set all show OK alone.
    if (Buttons == TMsgDlgButtons{mbOK, mbCancel})
        return QMessageBox::Ok | QMessageBox::Cancel;
    if (Buttons == TMsgDlgButtons{mbYes, mbNo})
        return QMessageBox::Yes | QMessageBox::No;
    if (Buttons == TMsgDlgButtons{mbYes, mbNo, mbCancel})
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    return QMessageBox::Ok;
}

int TFmxMessageBox::ResultFor(QMessageBox::StandardButton Pressed, QMessageBox::StandardButtons Shown)
{
    // Example: Yes|No shown and the box closed by its title bar returns a button outside Shown;
    // with no Cancel shown, the result is mrNo.
    if (Shown.testFlag(Pressed)) {
        switch (Pressed) {
        case QMessageBox::Ok: return mrOk;
        case QMessageBox::Cancel: return mrCancel;
        case QMessageBox::Yes: return mrYes;
        case QMessageBox::No: return mrNo;
        default: break;
        }
    }
    // Closed without one of its buttons: the box's safe way out.
    if (Shown.testFlag(QMessageBox::Cancel))
        return mrCancel;
    if (Shown.testFlag(QMessageBox::No))
        return mrNo;
    return mrOk;
}

int TFmxMessageBox::Show(const QString &Title, const QString &Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
                         int HelpCtx)
{
    Q_UNUSED(HelpCtx);
    TMessageBoxRequest Request;
    Request.Title = Title;
    Request.Text = Msg;
    Request.Icon = IconFor(DlgType);
    Request.Buttons = ButtonsFor(Buttons);
    // The hook runs before each box, whatever the presenter, including a test one.
    if (GBeforePresent)
        GBeforePresent();
    const QMessageBox::StandardButton Pressed = CurrentPresenter().Present(Request);
    // The result is checked against the mapped buttons in Request.Buttons, not the caller's
    // TMsgDlgButtons.
    return ResultFor(Pressed, Request.Buttons);
}

void TFmxMessageBox::ShowMessage(const QString &Title, const QString &Msg, TMsgDlgType DlgType)
{
    Show(Title, Msg, DlgType, TMsgDlgButtons(), 0);
}

void TFmxMessageBox::ShowMessage(const QString &Title, const QString &Msg)
{
    ShowMessage(Title, Msg, mtCustom);
}

void TFmxMessageBox::ShowMessage(const QString &Msg)
{
    ShowMessage(QString(), Msg);
}

void TFmxMessageBox::ShowWarning(const QString &Msg)
{
    ShowMessage(QStringLiteral("Warning!"), Msg, mtWarning);
}

void TFmxMessageBox::ShowError(const QString &Msg)
{
    ShowMessage(QStringLiteral("Error!"), Msg, mtError);
}

TMessageBoxPresenter *TFmxMessageBox::SetPresenter(TMessageBoxPresenter *APresenter)
{
    // Returning the previous presenter lets a caller, such as a test, restore it afterwards.
    TMessageBoxPresenter *Previous = GPresenter;
    GPresenter = APresenter;
    return Previous;
}

std::function<void()> TFmxMessageBox::SetBeforePresent(std::function<void()> Hook)
{
    // The old hook is moved out so it can be returned and reinstalled later.
    std::function<void()> previous = std::move(GBeforePresent);
    GBeforePresent = std::move(Hook);
    return previous;
}

TMessageBoxPresenter *TFmxMessageBox::Presenter()
{
    // Never null: it falls back to the default presenter.
    return &CurrentPresenter();
}

QMessageBox::StandardButton TQtMessageBoxPresenter::Present(const TMessageBoxRequest &Request)
{
    // No parent, and modal only to itself: the main window keeps taking
    // clicks, timers and notifications while the box waits for an answer.
    QMessageBox Box(Request.Icon, Request.Title, Request.Text, Request.Buttons);
    Box.setWindowModality(Qt::WindowModal);
    // exec() returns the pressed standard button's value as an int; any other value is handled by
    // ResultFor.
    return static_cast<QMessageBox::StandardButton>(Box.exec());
}
