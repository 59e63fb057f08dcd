#pragma once
// The end-to-end flow for the families whose write protection is one bit
// per sector or page group: connect, read the option bytes, write-protect
// and release through the option-byte request, an eFuse request that must
// not touch the option bytes, read protection through the security code and
// its removal, each with the exact reports.
#include "FamilyEndToEnd.h"

namespace family_e2e {

struct BitTraits {
    const char* partNo;
    const char* family;
    int flashKB, sramKB;
    uint32_t optionBase;          // the block holding the security code and the write-protect bits
    int wpByte;                   // offset of the write-protect byte in that block
    uint8_t wpOn, wpOff;          // that byte protecting the first sector or group, and all clear
    std::vector<int> locked;      // pages locked by wpOn
    uint32_t guarded;             // a flash address the simulated chip then refuses; 0: it does not model it
    int spcByte;
    uint8_t protectCode, unprotectedCode;
    uint32_t efuseBlock;          // 0: the family has none
    FamilyCheck isFamily;
};

inline void PrintTo(const BitTraits& t, std::ostream* os) { *os << t.family << " on " << t.partNo; }

class BitFamilyEndToEnd : public FamilyEndToEnd {
protected:
    std::vector<Report> applyRange(int range, bool disconnectAfter)
    {
        CommunicationParams apply;
        apply.setValue("optionBytesMap", g_CurrentMcu.get()->optionBytes.get());
        apply.setValue("ApplyRange", range);
        if (disconnectAfter)
            apply.setValue("IfDisconnect", 1);
        return run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
    }

    void runBitFlow(const BitTraits& t)
    {
        constexpr uint32_t kFlash = 0x08000000u;
        ASSERT_NO_FATAL_FAILURE(startChip(t.partNo));
        ASSERT_TRUE(chip->poke(kFlash, Bytes(16 * 1024, 0x33)));

        std::vector<Report> r = connect();
        ASSERT_NO_FATAL_FAILURE(expectReports(
            r, {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}}, "connect"));
        EXPECT_EQ(r[2].result.getValue("FlashSize", 0), t.flashKB);
        EXPECT_EQ(r[2].result.getValue("SRAMSize", 0), t.sramKB);
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_TRUE(t.isFamily(m.get())) << "the chip is not a " << t.family;

        expectReports(run([](CommunicationService& s) { s.requestGetOptionBytes(CommunicationParams()); }),
                      {{3, 11, true, "Successfully get OptionBytes!"}}, "read option bytes");
        EXPECT_EQ(m->securityField.name, QString("SPC"));
        EXPECT_EQ(m->securityField.value, t.unprotectedCode);
        EXPECT_EQ(m->readProtected, 0);
        EXPECT_TRUE(lockedPages(*m).empty());

        // Write protection of the first sector or group, and off again.
        (*m->optionBytes)[t.optionBase].data[t.wpByte] = t.wpOn;
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "set write protection");
        EXPECT_EQ(chip->optionBytes(t.optionBase).at(size_t(t.wpByte)), t.wpOn);
        EXPECT_EQ(lockedPages(*m), t.locked);
        const Bytes data(16, 0x00);
        if (t.guarded) {
            EXPECT_EQ(chip->hostWrite(t.guarded, data.data(), data.size()), SimAccess::WriteProtected);
        }
        (*m->optionBytes)[t.optionBase].data[t.wpByte] = t.wpOff;
        expectReports(applyOwnImage(false), {{10, 11, true, "Option Bytes set succeed!"}}, "remove write protection");
        EXPECT_TRUE(lockedPages(*m).empty());
        if (t.guarded) {
            EXPECT_EQ(chip->hostWrite(t.guarded, data.data(), data.size()), SimAccess::Ok);
        }

        // An eFuse request writes the eFuse block or nothing, never the option bytes.
        (*m->optionBytes)[t.optionBase].data[t.wpByte] = t.wpOn;
        if (t.efuseBlock) {
            (*m->optionBytes)[t.efuseBlock].data[0] = 0x02;
            expectReports(applyRange(2, false), {{10, 11, true, "Efuse set succeed!"}}, "eFuse");
            EXPECT_EQ(chip->optionBytes(t.efuseBlock).at(0), 0x02);
        } else {
            expectReports(applyRange(2, false), {{10, 11, false, "Efuse set failed!"}}, "eFuse");
        }
        EXPECT_EQ(chip->optionBytes(t.optionBase).at(size_t(t.wpByte)), t.wpOff);
        EXPECT_TRUE(lockedPages(*m).empty());

        // Read protection through the security code, then its removal.
        (*m->optionBytes)[t.optionBase].data[t.wpByte] = t.wpOff;
        (*m->optionBytes)[t.optionBase].data[t.spcByte] = t.protectCode;
        expectReports(applyOwnImage(true), {{10, 11, true, "Option Bytes set succeed!"}}, "read-protect");
        EXPECT_TRUE(chip->isReadProtected());
        EXPECT_EQ(m->readProtected, 1);
        r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
        ASSERT_NO_FATAL_FAILURE(
            expectReports(r, {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}}, "unprotect"));
        EXPECT_EQ(r[1].result.getValue("FlashSize", 0), t.flashKB);
        EXPECT_FALSE(chip->isReadProtected());
        EXPECT_TRUE(chip->isErased(kFlash, 16 * 1024)) << "removing read protection mass-erases";
        EXPECT_EQ(m->readProtected, 0);
        EXPECT_EQ(m->securityField.value, t.unprotectedCode);
        EXPECT_EQ(g_OperationRunning.load(), 0);
    }
};

} // namespace family_e2e
