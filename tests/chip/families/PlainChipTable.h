#pragma once
// Table runners for the plain chip families: the base chip's operations
// around an OTP-capable register model. A case is an option-byte image of the
// block at 0x1FFFF800 and what the chip makes of it; every family also
// checks its model's layers and the routing of eFuse and OTP requests.
#include "FamilyChipSupport.h"
#include "regmodel/RegisterInfoOTP.h"

#include <type_traits>

namespace plain {

using family::Bytes;
using family::FakeFamilyChip;

constexpr uint32_t kOptionBase = 0x1FFFF800u;

struct Case {
    const char* what;
    const char* part;
    uint8_t spc;
    std::vector<uint8_t> wrp;  // the write-protect bytes (at 8, 10, 12, 14)
    int readProtected;
    std::vector<int> locked;
    int pages;
};

inline Bytes baseBlock(uint8_t spc, const std::vector<uint8_t>& wrp)
{
    Bytes b(16, 0xFF);
    b[0] = spc;
    b[1] = uint8_t(~spc);
    for (size_t i = 0; i < wrp.size() && i < 4; ++i)
        b[8 + 2 * i] = wrp[i];
    return b;
}

inline std::vector<int> range(int first, int last)
{
    std::vector<int> out;
    for (int i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// What every plain family's object is made of.
template <class Chip>
void expectPlainMake(const char* part)
{
    FakeFamilyChip<Chip> f(part);
    EXPECT_NE(dynamic_cast<RegisterInfoOTP*>(f.mcu.registerInfo.get()), nullptr);
    EXPECT_EQ(f.mcu.flashBase, 0x08000000u);
    EXPECT_EQ(f.mcu.sramBase, 0x20000000u);
    EXPECT_EQ(f.mcu.flashSizeRegister, 0x1FFFF7E0u);
    EXPECT_EQ(f.mcu.sramSizeRegister, 0x1FFFF7E2u);
    EXPECT_EQ(f.mcu.optionByteBase, kOptionBase);
    EXPECT_EQ(f.mcu.otpWriteProtected, 0);
    // The series' OTP block is read from the description.
    EXPECT_EQ(f.mcu.registerInfo->otpBlocks().size(), 1);
    EXPECT_EQ(f.mcu.registerInfo->hasRegionType(2), 1);
}

template <class Chip>
using FakeChip = family::FakeFamilyChip<Chip>;

// Images of the 16-byte base block: fields, read protection and page flags.
template <class Chip>
void runImages(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeChip<Chip> f(c.part);
        f.mcu.linkType = LinkType::UART;
        f.proto->poke(kOptionBase, baseBlock(c.spc, c.wrp));
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"ReadBlock", kOptionBase, 16}}));
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC"));
        EXPECT_EQ(f.mcu.securityField.value, c.spc);
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), c.pages);
        EXPECT_EQ(family::lockedPages(f.mcu), c.locked);
        EXPECT_TRUE(family::allReadable(f.mcu, c.readProtected ? 0 : 1));
    }
}

// The option-byte request writes the image as the base does; an eFuse or an
// OTP request writes none of it (these series have no such block among their
// option bytes).
template <class Chip>
void runWrites(const char* part, uint32_t base = kOptionBase, int length = 16)
{
    struct Write {
        int range;
        int result;
        std::vector<FakeCall> calls;
    };
    const std::vector<Write> cases = {
        {0, 1, {{"WriteBlock", base, length}}},
        {1, 1, {{"WriteBlock", base, length}}},
        {2, 0, {}},
        {3, 0, {}},
    };
    for (const Write& c : cases) {
        SCOPED_TRACE(c.range);
        FakeChip<Chip> f(part);
        f.mcu.linkType = LinkType::UART;
        f.proto->poke(base, Bytes(size_t(length), 0xFF));
        f.proto->poke(base, {0xA5, 0x5A});
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        image[base].data[8] = 0x00;
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        for (const FakeCall& w : f.writes())
            EXPECT_EQ(w.data, family::blockBytes(image, w.address));
    }
}

// Ochre and Varrow: the layout follows the DBANK bit (byte 4, bit 6) of the
// 32-byte block, and OB_WP[31] at 0 write-protects the OTP area.
template <class Chip>
void runModeImages(const char* part)
{
    struct ModeCase {
        const char* what;
        uint8_t user2;
        uint32_t wrp;
        int otpBefore;
        quint8 layout;
        std::vector<int> locked;
        int otpAfter;
    };
    const std::vector<ModeCase> cases = {
        {"one bank, nothing protected", 0xBF, 0xFFFFFFFFu, 1, 1, {}, 0},
        {"one bank, 32 KB group 0", 0xBF, 0xFFFFFFFEu, 0, 1, range(0, 15), 0},
        {"two banks, 64 KB group 0", 0xFF, 0xFFFFFFFEu, 0, 2, range(0, 31), 0},
        {"two banks, group 7 and the OTP area", 0xFF, 0x7FFFFF7Fu, 0, 2, range(224, 255), 1},
        {"one bank, OTP area protected", 0xBF, 0x7FFFFFFFu, 0, 1, {}, 1},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeChip<Chip> f(part);
        f.mcu.linkType = LinkType::UART;
        Bytes block(32, 0xFF);
        block[0] = 0xA5;
        block[4] = c.user2;
        for (size_t i = 0; i < 4; ++i)
            block[8 + i] = uint8_t(c.wrp >> (8 * i));
        f.proto->poke(kOptionBase, block);
        f.mcu.otpWriteProtected = c.otpBefore;
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.mcu.registerInfo->selectedLayout(), c.layout);
        EXPECT_EQ(f.mcu.otpWriteProtected, c.otpAfter);
        EXPECT_EQ(f.mcu.readProtected, 0);
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 256);
        EXPECT_EQ(family::lockedPages(f.mcu), c.locked);
    }

    // A read that fails leaves the flag as it was.
    FakeChip<Chip> f(part);
    f.mcu.linkType = LinkType::UART;
    f.mcu.otpWriteProtected = 1;
    f.proto->answer = [](const FakeCall& call) -> uchar { return call.op == "ReadBlock" ? 20 : 0; };
    EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(f.mcu.otpWriteProtected, 1);
}

// The OTP write-protect field is found by its upper-cased name, whole.
template <class Chip>
void runOtpLockNames(int series, const QString& file)
{
    struct NameCase {
        const char* name;
        int otp;
    };
    for (const NameCase& c : {NameCase{"OB_WP[31]", 1}, NameCase{"ob_wp[31]", 1}, NameCase{"OB_WP[31]X", 0},
                              NameCase{"XOB_WP[31]", 0}}) {
        SCOPED_TRACE(c.name);
        DescriptionFolder folder;
        folder.write(QStringLiteral("OptionBytesXML/") + file,
                     "<MemoryBlocks><B baseAddress=\"1FFFF800\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
                     "<Architectures><G type=\"1\"><S Size=\"0\" baseAddress=\"1FFFF800\" byteOffset=\"4\" "
                     "bitOffset=\"6\" bitWidth=\"1\" value=\"1\"/></G></Architectures>\n"
                     "<OPBytesArchitecture type=\"1\"><OPBytes baseAddress=\"1FFFF800\" length=\"10\">"
                     "<R><name>SPC</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement>"
                     "<fields><f><name>SPC</name><brief>Security code</brief><bitOffset>0</bitOffset><bitWidth>8</bitWidth>"
                     "</f></fields></R><R><name>WRP</name><addressOffset>8</addressOffset><size>20</size>"
                     "<complement>FFFF</complement><fields><f><name>" +
                         QByteArray(c.name) +
                         "</name><bitOffset>31</bitOffset><bitWidth>1</bitWidth></f></fields></R>"
                         "</OPBytes></OPBytesArchitecture>\n");
        Chip mcu;
        auto* proto = new FakeProtocol();
        mcu.blProtocol.reset(proto);
        mcu.linkType = LinkType::UART;
        mcu.params.series = series;
        mcu.registerInfo->setMcuParams(mcu.params);
        ASSERT_EQ(mcu.registerInfo->loadXml(), 1) << mcu.registerInfo->lastError().toStdString();
        Bytes block(16, 0xFF);
        block[0] = 0xA5;
        block[11] = 0x7F;  // bit 31 of the word at 8: 0
        proto->poke(kOptionBase, block);
        ASSERT_EQ(mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(mcu.otpWriteProtected, c.otp);
    }
}

} // namespace plain
