#pragma once
// A simulated adapter bus under the adapter library: a private lock folder, a
// bounded lock wait, one adapter with the given serial, and the clean-up of
// what a test left open. Tests whose links must close before the bus goes
// call uninstall() themselves after closing them.
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"

#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

class SimAdapterBus {
public:
    SimAdapterBus() = default;
    SimAdapterBus(const SimAdapterBus&) = delete;
    SimAdapterBus& operator=(const SimAdapterBus&) = delete;
    ~SimAdapterBus() { uninstall(); }

    // The adapter on the bus, or null when no lock folder could be made.
    std::shared_ptr<SimAdapterDevice> install(const std::string& serial)
    {
        uninstall();
        char dir[] = "/tmp/vexa-adapter-bus-XXXXXX";
        if (!mkdtemp(dir))
            return nullptr;
        m_lockDir = dir;
        m_serial = serial;
        vexa_adapter::setLockDirectory(m_lockDir);
        vexa_adapter::setLockWaitLimitMs(3000);
        VEXAUSBADAPTER_USB_SetTimeOut(10000);
        VEXAUSBADAPTER_DeInit();  // whatever an earlier test left
        m_install = std::make_unique<SimAdapterInstall>(bus);
        return bus.addDevice(serial);
    }

    void uninstall()
    {
        if (!m_install)
            return;
        VEXAUSBADAPTER_CloseDevice(m_serial.c_str());
        bus.removeDevice(m_serial);
        VEXAUSBADAPTER_DeInit();
        m_install.reset();
        vexa_adapter::setLockWaitLimitMs(0);
        vexa_adapter::setLockDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(m_lockDir, ignored);
    }

    SimAdapterBackend bus;

private:
    std::string m_lockDir;
    std::string m_serial;
    std::unique_ptr<SimAdapterInstall> m_install;
};
