#pragma once
// Display names of the controllers' hardware type codes, used as the lookup
// list of the System Info page ("1" -> "Morak Quad", "2" -> "Morak Small").
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class THardwareType {
public:
    THardwareType() = default;
    THardwareType(const QString &Key, const QString &Value) : FKey(Key), FValue(Value) { }

    QString Key() const { return FKey; }
    void SetKey(const QString &Value) { FKey = Value; }
    QString Value() const { return FValue; }
    void SetValue(const QString &Value) { FValue = Value; }

private:
    QString FKey;
    QString FValue;
};

// Owns its entries; Clear (also run by the destructor) frees them.
class THardwareTypeList : public QObject {
    Q_OBJECT
public:
    explicit THardwareTypeList(QObject *parent = nullptr);
    ~THardwareTypeList() override;

    // Appends an entry and returns it (owned by the list).
    THardwareType *Add(const QString &Key, const QString &Value);
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    // The entry at Index, or nullptr outside 0..Count-1.
    THardwareType *Item(int Index) const;
    // Value of the first entry whose Key equals Key exactly; null QString
    // when there is none.
    QString Lookup(const QString &Key) const;
    bool Contains(const QString &Key) const;

signals:
    // The entries changed (Add or Clear): bound lookups refresh.
    void Changed();

private:
    std::vector<std::unique_ptr<THardwareType>> FItems;
};
