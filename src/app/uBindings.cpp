/*
 * Binds widgets to properties of a bind source's current record. TBindSource asks for its adapter
 * once and passes on the adapter's CurrentChanged. TBindingsList listens to the source: on
 * ActiveChanged or CurrentChanged it re-attaches to the current record (only while active), then
 * fills every control with the control's signals blocked. It writes user edits back through
 * setProperty, or holds them until Post when the adapter's AutoPost is off. FWriting marks the
 * binding whose write is under way, so the record's PropertyChanged refills the other controls
 * bound to that property but not the one being edited.
 */
#include "app/uBindings.h"

#include "protocol/uHardwareType.h"
#include "protocol/uSharedData.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVariant>

#include <algorithm>
#include <stdexcept>

// TBindSource

TBindSource::TBindSource(QObject *parent) : QObject(parent) { }

TBindSource::~TBindSource() = default;

// OnCreateAdapter is asked at most once, even when it returns nullptr. The flag is set before the
// call, so a nested call made during creation returns nullptr instead of asking again.
// CurrentChanged is connected once, together with the adapter.
TSharedDataList *TBindSource::Adapter()
{
    if (!FAdapterRequested) {
        FAdapterRequested = true;
        if (OnCreateAdapter)
            FAdapter = OnCreateAdapter(this);
        if (FAdapter)
            connect(FAdapter, &TSharedDataList::CurrentChanged, this, &TBindSource::CurrentChanged);
    }
    return FAdapter;
}

// The adapter is made before ActiveChanged goes out, so the bindings' Reattach already finds a
// current record. Setting the same state twice emits nothing.
void TBindSource::SetActive(bool Value)
{
    if (Value)
        Adapter();
    if (FActive == Value)
        return;
    FActive = Value;
    emit ActiveChanged(FActive);
}

TSharedData *TBindSource::Current()
{
    TSharedDataList *adapter = Adapter();
    // No adapter, or an adapter deleted since (FAdapter is a QPointer), gives nullptr.
    return adapter ? adapter->Current() : nullptr;
}

void TBindSource::Post()
{
    // Only a signal: each bindings list attached to this source writes its own held edits in
    // FlushPending.
    emit PostRequested();
}

// TBindingsList

namespace {

enum class TControlKind { SpinBox, DoubleSpinBox, Switch, Slider, Label, LineEdit };

// A checkable button becomes a switch. A non-checkable one throws rather than falling through to
// the later kinds. Any widget matching none of the tested kinds throws as well.
TControlKind KindOf(QWidget *Control)
{
    // QDoubleSpinBox and QSpinBox are siblings; test the specific kinds first.
    if (qobject_cast<QSpinBox *>(Control))
        return TControlKind::SpinBox;
    if (qobject_cast<QDoubleSpinBox *>(Control))
        return TControlKind::DoubleSpinBox;
    if (auto *button = qobject_cast<QAbstractButton *>(Control)) {
        if (!button->isCheckable())
            throw std::invalid_argument("TBindingsList: button \"" + Control->objectName().toStdString()
                                        + "\" is not checkable");
        return TControlKind::Switch;
    }
    if (qobject_cast<QAbstractSlider *>(Control))
        return TControlKind::Slider;
    if (qobject_cast<QLabel *>(Control))
        return TControlKind::Label;
    if (qobject_cast<QLineEdit *>(Control))
        return TControlKind::LineEdit;
    throw std::invalid_argument("TBindingsList: control \"" + Control->objectName().toStdString()
                                + "\" is of a kind that cannot be bound");
}

} // namespace

// Control and Lookup are guarded pointers: a deleted widget is skipped by Fill, ControlEdited and
// Write. A deleted lookup list simply stops translating.
struct TBindingsList::TBinding {
    QPointer<QWidget> Control;
    QString PropertyName;
    TBindDirection Direction = TBindDirection::BothWays;
    bool Tracking = false;
    QPointer<THardwareTypeList> Lookup;
    TControlKind Kind = TControlKind::Label;
    // What the control showed after the last fill; a number box whose
    // value still equals it has not been edited by the user.
    QVariant Shown;
    // The user typed into the number box since the last fill or write: then
    // even a value equal to Shown is an edit when the record holds another
    // (typing the box's maximum over a value the box had to clamp).
    bool Typed = false;
    // An edit held back while the adapter does not post automatically.
    bool Pending = false;
    // Order of the held edits, so Post writes them as they were made.
    quint64 PendingOrder = 0;
};

// Every refill, write and flush is driven by the three source signals connected here, so a null
// source is refused at once.
TBindingsList::TBindingsList(TBindSource *Source, QObject *parent) : QObject(parent), FSource(Source)
{
    if (!FSource)
        throw std::invalid_argument("TBindingsList: no bind source");
    connect(FSource, &TBindSource::ActiveChanged, this, [this] { Reattach(); });
    connect(FSource, &TBindSource::CurrentChanged, this, [this] { Reattach(); });
    connect(FSource, &TBindSource::PostRequested, this, [this] { FlushPending(); });
}

TBindingsList::~TBindingsList()
{
    disconnect(FRecordConnection);
}

void TBindingsList::Add(QWidget *Control, const QString &PropertyName, TBindDirection Direction, bool Tracking,
                        THardwareTypeList *Lookup)
{
    if (!Control)
        throw std::invalid_argument("TBindingsList: no control for property \"" + PropertyName.toStdString() + "\"");
    // An empty type name from TSharedData means the record has no such property.
    if (TSharedData::GetPropertyTypeName(PropertyName).isEmpty())
        throw std::invalid_argument("TBindingsList: no property named \"" + PropertyName.toStdString() + "\"");
    const TControlKind kind = KindOf(Control);
    if ((kind == TControlKind::Label || kind == TControlKind::LineEdit) && Direction == TBindDirection::BothWays)
        throw std::invalid_argument("TBindingsList: text control \"" + Control->objectName().toStdString()
                                    + "\" can only show a value (SourceToControl)");

    auto binding = std::make_unique<TBinding>();
    binding->Control = Control;
    binding->PropertyName = PropertyName;
    binding->Direction = Direction;
    binding->Tracking = Tracking;
    binding->Lookup = Lookup;
    binding->Kind = kind;
    // Each binding lives in its own heap block, so the raw pointer b captured by the lambdas stays
    // valid as FBindings grows.
    TBinding *b = binding.get();
    FBindings.push_back(std::move(binding));

    if (Lookup)
        connect(Lookup, &THardwareTypeList::Changed, this, [this, b] {
            if (FSource->Active() && FRecord)
                Fill(*b, FRecord);
        });

    // Only BothWays bindings get edit signals. SourceToControl controls are only ever filled.
    if (Direction == TBindDirection::BothWays) {
        switch (kind) {
        case TControlKind::SpinBox: {
            auto *box = static_cast<QSpinBox *>(Control);
            connect(box, &QSpinBox::valueChanged, this, [this, b] {
                if (b->Tracking)
                    ControlEdited(*b);
            });
            connect(box, &QSpinBox::editingFinished, this, [this, b] {
                if (!b->Tracking)
                    ControlEdited(*b);
            });
            // textEdited fires for user typing only, not for setValue. Typed therefore marks a
            // real keyboard edit of the box.
            if (auto *edit = box->findChild<QLineEdit *>())
                connect(edit, &QLineEdit::textEdited, this, [b] { b->Typed = true; });
            break;
        }
        case TControlKind::DoubleSpinBox: {
            auto *box = static_cast<QDoubleSpinBox *>(Control);
            connect(box, &QDoubleSpinBox::valueChanged, this, [this, b] {
                if (b->Tracking)
                    ControlEdited(*b);
            });
            connect(box, &QDoubleSpinBox::editingFinished, this, [this, b] {
                if (!b->Tracking)
                    ControlEdited(*b);
            });
            if (auto *edit = box->findChild<QLineEdit *>())
                connect(edit, &QLineEdit::textEdited, this, [b] { b->Typed = true; });
            break;
        }
        case TControlKind::Switch:
            connect(static_cast<QAbstractButton *>(Control), &QAbstractButton::toggled, this,
                    [this, b] { ControlEdited(*b); });
            break;
        case TControlKind::Slider: {
            auto *slider = static_cast<QAbstractSlider *>(Control);
            connect(slider, &QAbstractSlider::valueChanged, this, [this, b, slider] {
                // Without tracking, a drag is written once, on release.
                if (b->Tracking || !slider->isSliderDown())
                    ControlEdited(*b);
            });
            connect(slider, &QAbstractSlider::sliderReleased, this, [this, b] {
                if (!b->Tracking)
                    ControlEdited(*b);
            });
            break;
        }
        case TControlKind::Label:
        case TControlKind::LineEdit: break;
        }
    }

    // A binding added while the source is active and has a record shows its value at once.
    if (FSource->Active() && FRecord)
        Fill(*b, FRecord);
}

void TBindingsList::Reattach()
{
    // An inactive source counts as having no record. The PropertyChanged connection is replaced
    // only when the record really changes.
    TSharedData *record = FSource->Active() ? FSource->Current() : nullptr;
    if (record != FRecord) {
        disconnect(FRecordConnection);
        FRecord = record;
        if (record)
            FRecordConnection = connect(record, &TSharedData::PropertyChanged, this,
                                        [this](const QString &name) { FillProperty(name); });
    }
    // Edits held for another record or an inactive source are dropped.
    for (auto &binding : FBindings)
        binding->Pending = false;
    FillControls();
}

void TBindingsList::FillControls()
{
    if (!FSource->Active() || !FRecord)
        return;
    for (auto &binding : FBindings)
        Fill(*binding, FRecord);
}

// The binding being written is skipped, so the control the user is editing is not reset while its
// own setter runs.
void TBindingsList::FillProperty(const QString &Name)
{
    if (!FSource->Active() || !FRecord)
        return;
    for (auto &binding : FBindings)
        if (binding->PropertyName == Name && binding.get() != FWriting)
            Fill(*binding, FRecord);
}

// Filling clears Pending and Typed, so an edit held for this binding is dropped. Shown keeps what
// the control shows after clamping. Example: the record holds 25 and the box's range is 0..20, so
// the box shows 20 and Shown is 20.
void TBindingsList::Fill(TBinding &Binding, TSharedData *Record)
{
    QWidget *control = Binding.Control;
    if (!control)
        return;
    const QVariant value = Record->property(Binding.PropertyName.toLatin1().constData());
    const QSignalBlocker blocker(control);
    Binding.Pending = false;
    Binding.Typed = false;
    switch (Binding.Kind) {
    case TControlKind::SpinBox: {
        auto *box = static_cast<QSpinBox *>(control);
        box->setValue(value.toInt()); // clamped to the box's range if need be
        Binding.Shown = box->value();
        break;
    }
    case TControlKind::DoubleSpinBox: {
        auto *box = static_cast<QDoubleSpinBox *>(control);
        box->setValue(value.toDouble()); // clamped and rounded to the box
        Binding.Shown = box->value();
        break;
    }
    case TControlKind::Switch: {
        auto *button = static_cast<QAbstractButton *>(control);
        button->setChecked(value.toBool());
        Binding.Shown = button->isChecked();
        break;
    }
    case TControlKind::Slider: {
        auto *slider = static_cast<QAbstractSlider *>(control);
        slider->setValue(value.toInt());
        Binding.Shown = slider->value();
        break;
    }
    case TControlKind::Label:
    case TControlKind::LineEdit: {
        // Text controls show the record's value text, translated through the lookup list only when
        // it has an entry for it.
        QString text = Record->ValueText(Binding.PropertyName);
        if (Binding.Lookup && Binding.Lookup->Contains(text))
            text = Binding.Lookup->Lookup(text);
        if (Binding.Kind == TControlKind::Label)
            static_cast<QLabel *>(control)->setText(text);
        else
            static_cast<QLineEdit *>(control)->setText(text);
        Binding.Shown = text;
        break;
    }
    }
}

// Text kinds give an invalid QVariant. They are never bound BothWays, so they never reach an edit.
static QVariant ControlValue(QWidget *Control, int Kind)
{
    switch (static_cast<TControlKind>(Kind)) {
    case TControlKind::SpinBox: return static_cast<QSpinBox *>(Control)->value();
    case TControlKind::DoubleSpinBox: return static_cast<QDoubleSpinBox *>(Control)->value();
    case TControlKind::Switch: return static_cast<QAbstractButton *>(Control)->isChecked();
    case TControlKind::Slider: return static_cast<QAbstractSlider *>(Control)->value();
    default: return {};
    }
}

// Worked case: the record holds 25 and the box shows 20 (Shown is 20). If the user leaves the box
// untouched, editingFinished sees 20 == Shown with Typed false, and nothing is written. If the
// user types 20, Typed is true and the record's 25, converted to int, differs, so 20 is written.
// Had the record held 20, the typed 20 would be skipped.
void TBindingsList::ControlEdited(TBinding &Binding)
{
    if (!FSource->Active() || !FRecord || !Binding.Control)
        return;
    // A value the user has not changed is not written: a box that had to
    // clamp or round the record's value would otherwise record a change.
    // One the user typed is compared with the record's value instead.
    const QVariant value = ControlValue(Binding.Control, static_cast<int>(Binding.Kind));
    if (value == Binding.Shown) {
        QVariant held = FRecord->property(Binding.PropertyName.toLatin1().constData());
        // convert turns held into the control's type in place. If that conversion fails, the edit
        // is written.
        if (!Binding.Typed || (held.convert(value.metaType()) && held == value))
            return;
    }
    TSharedDataList *adapter = FSource->Adapter();
    if (adapter && !adapter->AutoPost()) {
        // The order number is taken only on an edit's first hold. Editing the same control again
        // keeps its original place among the held edits.
        if (!Binding.Pending)
            Binding.PendingOrder = ++FPendingCounter;
        Binding.Pending = true;
        return;
    }
    Write(Binding);
}

void TBindingsList::Write(TBinding &Binding)
{
    if (!FRecord || !Binding.Control)
        return;
    // Shown and the flags are updated before the setter runs, so a refill set off by the write
    // compares against the new value.
    const QVariant value = ControlValue(Binding.Control, static_cast<int>(Binding.Kind));
    Binding.Pending = false;
    Binding.Typed = false;
    Binding.Shown = value;
    // The previous FWriting is saved and restored, so a write nested inside a setter's change
    // signals leaves the outer write's mark intact.
    TBinding *outer = FWriting;
    FWriting = &Binding;
    // Converts to the property's type and runs its setter (and so the change
    // list). The record's PropertyChanged refreshes the other bound controls.
    FRecord->setProperty(Binding.PropertyName.toLatin1().constData(), value);
    FWriting = outer;
}

void TBindingsList::FlushPending()
{
    if (!FSource->Active() || !FRecord)
        return;
    // Held edits are gathered first and then sorted by PendingOrder. Example: B edited before A
    // gives B order 1 and A order 2, so B is written first.
    std::vector<TBinding *> pending;
    for (auto &binding : FBindings)
        if (binding->Pending)
            pending.push_back(binding.get());
    std::sort(pending.begin(), pending.end(),
              [](const TBinding *a, const TBinding *b) { return a->PendingOrder < b->PendingOrder; });
    // Pending and FRecord are checked again before each write: an earlier write can refill a
    // binding (clearing its Pending) or change the record.
    for (TBinding *binding : pending)
        if (binding->Pending && FRecord)
            Write(*binding);
}
