#include "protocol/uHardwareType.h"

THardwareTypeList::THardwareTypeList(QObject *parent) : QObject(parent) { }

THardwareTypeList::~THardwareTypeList()
{
    FItems.clear();
}

THardwareType *THardwareTypeList::Add(const QString &Key, const QString &Value)
{
    FItems.push_back(std::make_unique<THardwareType>(Key, Value));
    THardwareType *item = FItems.back().get();
    emit Changed();
    return item;
}

void THardwareTypeList::Clear()
{
    if (FItems.empty())
        return;
    FItems.clear();
    emit Changed();
}

THardwareType *THardwareTypeList::Item(int Index) const
{
    if (Index < 0 || Index >= Count())
        return nullptr;
    return FItems[static_cast<size_t>(Index)].get();
}

QString THardwareTypeList::Lookup(const QString &Key) const
{
    for (const auto &item : FItems)
        if (item->Key() == Key)
            return item->Value();
    return {};
}

bool THardwareTypeList::Contains(const QString &Key) const
{
    for (const auto &item : FItems)
        if (item->Key() == Key)
            return true;
    return false;
}
