#pragma once
// A small data-binding layer: widgets bound by property name to the current
// configuration record of a bind source.
//
//   TBindSource      the source; its adapter is the TSharedDataList, obtained
//                    through OnCreateAdapter, and its current record is the
//                    adapter's current record.
//   TBindingsList    control <-> property links. While the source is active
//                    the controls show the current record's values and edits
//                    are written back through QObject::setProperty, so through
//                    the record's setters and its change list.
//
// Supported controls:
//   QSpinBox, QDoubleSpinBox   number boxes; without tracking the edit is
//                              written on editingFinished, with tracking on
//                              every valueChanged. A value the box cannot
//                              show (outside its range, more decimals) is
//                              shown clamped/rounded but never written back
//                              unless the user changes the box. Give a box
//                              its range before the source is activated (or
//                              call FillControls after changing it): a box
//                              keeps what it showed when its range changes.
//   QAbstractButton, checkable switches and check boxes; written on toggled.
//   QAbstractSlider            track bars; written on valueChanged, but while
//                              the user drags without tracking only when the
//                              slider is released.
//   QLabel, QLineEdit          text, record to control only.
// With a lookup list, the control shows the Value of the entry whose Key is
// the property's value text; a value without an entry is shown as it is (the
// raw code), so an unknown hardware type stays visible.
//
// Filling the controls from the record (on activation, on a change of the
// current record, on the record's PropertyChanged) never writes back: the
// controls' signals are blocked while they are filled.
//
// When the adapter's AutoPost is off, edits are held until TBindSource::Post.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class TSharedData;
class TSharedDataList;
class THardwareTypeList;

class TBindSource : public QObject {
    Q_OBJECT
public:
    explicit TBindSource(QObject *parent = nullptr);
    ~TBindSource() override;

    // Answers the source's request for its adapter (asked once, on the first
    // call of Adapter() or SetActive(true)).
    std::function<TSharedDataList *(TBindSource *)> OnCreateAdapter;

    bool Active() const { return FActive; }
    void SetActive(bool Value);
    // The adapter, created on first request; nullptr when there is none.
    TSharedDataList *Adapter();
    // The adapter's current record, or nullptr (also when there is no
    // adapter). Bindings use it only while the source is active.
    TSharedData *Current();
    // Writes the edits held back while the adapter's AutoPost is off.
    void Post();

signals:
    void ActiveChanged(bool Active);
    // The adapter's current record changed.
    void CurrentChanged();
    // Asks the bindings to write held edits (emitted by Post).
    void PostRequested();

private:
    QPointer<TSharedDataList> FAdapter;
    bool FAdapterRequested = false;
    bool FActive = false;
};

enum class TBindDirection {
    BothWays, // the control shows the value and writes edits back
    SourceToControl, // the control only shows the value
};

class TBindingsList : public QObject {
    Q_OBJECT
public:
    explicit TBindingsList(TBindSource *Source, QObject *parent = nullptr);
    ~TBindingsList() override;

    // Binds a control to a property of the source's current record.
    // Throws std::invalid_argument for an unknown property name, a control
    // of an unsupported kind, or a text control bound BothWays.
    void Add(QWidget *Control, const QString &PropertyName, TBindDirection Direction = TBindDirection::BothWays,
             bool Tracking = false, THardwareTypeList *Lookup = nullptr);
    int Count() const { return static_cast<int>(FBindings.size()); }
    TBindSource *Source() const { return FSource; }

    // Fills every control from the current record (nothing while the source
    // is inactive or has no current record).
    void FillControls();

private:
    struct TBinding;
    void Fill(TBinding &Binding, TSharedData *Record);
    void FillProperty(const QString &Name);
    void Write(TBinding &Binding);
    void ControlEdited(TBinding &Binding);
    void FlushPending();
    void Reattach();

    TBindSource *FSource;
    QPointer<TSharedData> FRecord;
    QMetaObject::Connection FRecordConnection;
    std::vector<std::unique_ptr<TBinding>> FBindings;
    TBinding *FWriting = nullptr;
    quint64 FPendingCounter = 0;
};
