#pragma once
// End to end for one chip family: requests through CommunicationService, the
// serial executor on its worker thread, the family's chip object and the
// serial protocol over a pseudo-terminal, against a simulated chip that
// impersonates one database part. One flow per family: connect, read the
// option bytes, set and remove write protection on a page range through the
// option-byte request, read-protect and remove read protection, each with the
// exact reports.
#include "../EndToEndReports.h"
#include "../TestTools.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/Sleep.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/ReportTable.h"
#include "tools/simchip/SimChipDatabase.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace family_e2e {

using e2e::Expected;
using e2e::Report;

using Bytes = std::vector<uint8_t>;

// Whether the chip object the series table made is of the family's class.
using FamilyCheck = bool (*)(const VexaMCU*);
template <class Chip>
bool isA(const VexaMCU* m)
{
    return dynamic_cast<const Chip*>(m) != nullptr;
}

// A 32-bit word into an option-byte image, little-endian.
inline void putWord(OPBytesRawBlock& b, int offset, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        b.data[offset + i] = uint8_t(word >> (8 * i));
}

// An area field: start unit in the low half, end unit in the high half.
constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

// What differs between the families in the shared flow.
struct Traits {
    const char* partNo;
    const char* family;          // the series table's name for the chip class
    int flashKB, sramKB;
    uint32_t optionBase;         // the block holding the security code and the WRP registers
    Bytes wrpOff;                // bytes 8..11 of that block with WRP0 switched off
    uint8_t protectCode;         // a security code that read-protects
    FamilyCheck isFamily;
};

// The families whose pages are guarded by areas of their option bytes.
struct AreaTraits {
    const char* partNo;
    const char* family;
    int flashKB, sramKB;
    uint32_t optionBase;                                   // the block that holds the area fields
    std::function<void(OPBytesRawBlock&)> setArea;         // edits the image to guard some pages
    std::function<void(OPBytesRawBlock&)> removeArea;      // and to guard none again
    std::vector<int> locked;                               // the pages setArea guards
    uint32_t inside, outside;                              // an address in them, one elsewhere
    FamilyCheck isFamily;
};

// A table row's test name: the family without its class prefix.
template <class Row>
std::string familyRowName(const ::testing::TestParamInfo<Row>& info)
{
    return std::string(info.param.family).substr(std::string("VexaMCU_").size());
}

inline void PrintTo(const Traits& t, std::ostream* os) { *os << t.family << " on " << t.partNo; }
inline void PrintTo(const AreaTraits& t, std::ostream* os) { *os << t.family << " on " << t.partNo; }

class FamilyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        g_LinkType = LinkType::UART;
        Sleep::setHook([](int) {});
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        service = std::make_unique<CommunicationService>();
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    void TearDown() override
    {
        spy.reset();
        service.reset();
        if (bl)
            bl->stop();
        bl.reset();
        chip.reset();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QString());
        g_OperationRunning = 0;
    }

    void startChip(const char* partNo)
    {
        SimChipConfig cfg;
        std::string error;
        ASSERT_TRUE(simConfigForPart(partNo, &cfg, &error)) << error;
        chip = std::make_unique<SimTarget>(cfg);
        bl = std::make_unique<SimSerialBootloader>(*chip);
        ASSERT_TRUE(bl->start(&error)) << error;
    }

    // Makes the request and returns its reports once the worker has finished it.
    std::vector<Report> run(const std::function<void(CommunicationService&)>& request)
    {
        return e2e::runRequest(*service, *spy, request);
    }

    static void expectReports(const std::vector<Report>& actual, const std::vector<Expected>& expected,
                              const char* what)
    {
        std::string all;
        for (const Report& r : actual)
            all += "(" + std::to_string(r.task) + "," + std::to_string(r.step) + "," + (r.ok ? "true" : "false") +
                   ",\"" + r.message.toStdString() + "\") ";
        ASSERT_EQ(actual.size(), expected.size()) << what << ": " << all;
        for (size_t i = 0; i < actual.size(); ++i) {
            EXPECT_EQ(actual[i].task, expected[i].task) << what << " #" << i;
            EXPECT_EQ(actual[i].step, expected[i].step) << what << " #" << i;
            EXPECT_EQ(actual[i].ok, expected[i].ok) << what << " #" << i;
            EXPECT_EQ(actual[i].message.toStdString(), expected[i].message.toStdString()) << what << " #" << i;
            EXPECT_TRUE(isKnownReport(actual[i].task, actual[i].step, actual[i].ok, actual[i].message))
                << what << " #" << i << " is not in the report table";
        }
    }

    std::vector<Report> connect()
    {
        CommunicationParams p;
        p.protocol = LinkType::UART;
        p.interfaceType = InterfaceKind::Serial;
        p.setValue("portname", QString::fromStdString(bl->slavePath()));
        p.setValue("BaudRate", 115200L);
        p.setValue("DataBits", 8);
        p.setValue("parity", 2);
        p.setValue("nbStopBit", 1.0);
        p.setValue("timeout", 1000UL);
        p.setValue("BootOption", 0);
        return run([&](CommunicationService& s) { s.requestConnect(p); });
    }

    // Writes the chip object's own image, as the option-byte editor does.
    std::vector<Report> applyOwnImage(bool disconnectAfter)
    {
        CommunicationParams apply;
        apply.setValue("optionBytesMap", g_CurrentMcu.get()->optionBytes.get());
        apply.setValue("ApplyRange", 1);
        if (disconnectAfter)
            apply.setValue("IfDisconnect", 1);
        return run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
    }

    static std::vector<int> lockedPages(const VexaMCU& mcu)
    {
        std::vector<int> out;
        for (auto it = mcu.pageMap->pages.constBegin(); it != mcu.pageMap->pages.constEnd(); ++it)
            if (!it->writable)
                out.push_back(it.key());
        return out;
    }

    // The whole flow; isFamily names the class the series table must create.
    void runFlow(const Traits& t)
    {
        constexpr uint32_t kFlash = 0x08000000u;
        ASSERT_NO_FATAL_FAILURE(startChip(t.partNo));
        ASSERT_TRUE(chip->poke(kFlash, Bytes(16 * 1024, 0x33)));

        // Connect: the series table makes the family's chip object.
        std::vector<Report> r = connect();
        ASSERT_NO_FATAL_FAILURE(expectReports(
            r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect"));
        EXPECT_EQ(r[2].result.getValue("FlashSize", 0), t.flashKB);
        EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), t.sramKB);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(t.isFamily(m.get())) << "the chip is not a " << t.family;
        EXPECT_EQ(m->params.partNo, QString::fromUtf8(t.partNo));

        // Option bytes.
        expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                      {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");
        EXPECT_EQ(m->securityField.name, QString("SPC"));
        EXPECT_EQ(m->readProtected, 0);
        EXPECT_TRUE(lockedPages(*m).empty());

        // Write protection over 4 KB pages 2 and 3, that is 2 KB pages 4 to 7.
        OPBytesRawBlock& block = (*m->optionBytes)[t.optionBase];
        const Bytes range{0x02, 0x00, 0x03, 0x00};
        std::copy(range.begin(), range.end(), block.data + 8);
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "set write protection");
        const Bytes onChip = chip->optionBytes(t.optionBase);
        ASSERT_GE(onChip.size(), 12u);
        EXPECT_EQ(Bytes(onChip.begin() + 8, onChip.begin() + 12), range);
        EXPECT_EQ(lockedPages(*m), (std::vector<int>{4, 5, 6, 7}));
        const Bytes data(16, 0x00);
        EXPECT_EQ(chip->hostWrite(kFlash + 0x2000, data.data(), data.size()), SimAccess::WriteProtected);
        EXPECT_EQ(chip->hostWrite(kFlash + 0x4000, data.data(), data.size()), SimAccess::Ok);

        // And off again.
        std::copy(t.wrpOff.begin(), t.wrpOff.end(), (*m->optionBytes)[t.optionBase].data + 8);
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "remove write protection");
        EXPECT_TRUE(lockedPages(*m).empty());
        EXPECT_EQ(chip->hostWrite(kFlash + 0x2000, data.data(), data.size()), SimAccess::Ok);

        // Read protection through the security code, then its removal.
        (*m->optionBytes)[t.optionBase].data[0] = t.protectCode;
        expectReports(applyOwnImage(true), {{10, 11, true, "Option Bytes set succeed!"}}, "read-protect");
        EXPECT_TRUE(chip->isReadProtected());
        r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
        ASSERT_NO_FATAL_FAILURE(
            expectReports(r, {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "unprotect"));
        EXPECT_EQ(r[1].result.getValue("FlashSize", 0), t.flashKB);
        EXPECT_FALSE(chip->isReadProtected());
        EXPECT_TRUE(chip->isErased(kFlash, 16 * 1024)) << "removing read protection mass-erases";
        EXPECT_EQ(m->readProtected, 0);
        EXPECT_EQ(m->securityField.value, 0xAAu);
        EXPECT_EQ(g_OperationRunning.load(), 0);
    }

    std::vector<Report> downloadTo(uint32_t address, const Bytes& bytes, const QString& name)
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        f.close();
        CommunicationParams p;
        p.filePath = f.fileName();
        p.params.insert(QStringLiteral("DownloadAddress"), QVariant::fromValue(static_cast<unsigned long>(address)));
        p.setValue("EraseMode", QStringLiteral("NecessaryErase"));
        p.setValue("Verify", true);
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }

    // Connect, read the option bytes, guard pages through the option-byte
    // request: the page map shows them unwritable, a download into them is
    // refused before anything is erased and the simulated chip refuses the
    // bytes too; then the area goes and the same download lands.
    void runAreaFlow(const AreaTraits& t)
    {
        constexpr uint32_t kFlash = 0x08000000u;
        ASSERT_NO_FATAL_FAILURE(startChip(t.partNo));
        const Bytes old(2048, 0x33);
        ASSERT_TRUE(chip->poke(t.inside, old));

        std::vector<Report> r = connect();
        ASSERT_NO_FATAL_FAILURE(expectReports(
            r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect"));
        EXPECT_EQ(r[2].result.getValue("FlashSize", 0), t.flashKB);
        EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), t.sramKB);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(t.isFamily(m.get())) << "the chip is not a " << t.family;

        expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                      {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");
        EXPECT_EQ(m->readProtected, 0);
        EXPECT_TRUE(lockedPages(*m).empty());

        // Guard the pages.
        ASSERT_TRUE(m->optionBytes->contains(t.optionBase));
        t.setArea((*m->optionBytes)[t.optionBase]);
        const OPBytesRawBlock wanted = (*m->optionBytes)[t.optionBase];
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "set the area");
        EXPECT_EQ(chip->optionBytes(t.optionBase), Bytes(wanted.data, wanted.data + wanted.length));
        EXPECT_EQ(lockedPages(*m), t.locked);

        const Bytes image(1024, 0x5C);
        expectReports(downloadTo(t.inside, image, "in.bin"),
                      {{Task::Download, Step::DownloadFailed, false, Msg::WriteProtected}}, "download into the area");
        EXPECT_EQ(chip->peek(t.inside, old.size()), old) << "nothing erased, nothing written";
        EXPECT_EQ(chip->hostWrite(t.inside, image.data(), image.size()), SimAccess::WriteProtected);
        expectReports(downloadTo(t.outside, image, "out.bin"),
                      {{Task::Download, Step::Final, true, Msg::DownloadOk}}, "download elsewhere");
        EXPECT_EQ(chip->peek(t.outside, image.size()), image);

        // And off again.
        t.removeArea((*m->optionBytes)[t.optionBase]);
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "remove the area");
        EXPECT_TRUE(lockedPages(*m).empty());
        expectReports(downloadTo(t.inside, image, "in.bin"), {{Task::Download, Step::Final, true, Msg::DownloadOk}},
                      "download into the former area");
        EXPECT_EQ(chip->peek(t.inside, image.size()), image);
        EXPECT_GE(t.inside, kFlash);
        EXPECT_EQ(g_OperationRunning.load(), 0);
    }

    QTemporaryDir dir;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bl;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace family_e2e
