#pragma once
// libusb-1.0 backend of the DFU transport: lists every device with a DFU
// class interface (class 0xFE, subclass 0x01) and talks to it on endpoint 0.
#include "firmware/uDfuTransport.h"

class TDfuLibusbSource : public TDfuTransportSource {
public:
    std::vector<TDfuDeviceIdentity> Enumerate() override;
    std::unique_ptr<TDfuTransport> Create(const TDfuDeviceIdentity &identity) override;
};
