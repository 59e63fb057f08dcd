/*
 * Exercises the OTP model and the decorator it builds on by writing small XML descriptions into a
 * DescriptionDir, loading them and comparing what the getters return. The usual path is to write
 * the file, wrap a heap-allocated RegisterInfo in a decorator, call loadXml, then evaluate lock
 * bytes or decode an option-byte image and read the result. The file has to exist before loadXml,
 * and the load has to succeed before blocks or decoded values mean anything. The decorator owns
 * the inner model it is given, so tests that keep a raw pointer to it may look through it just
 * while the decorator lives.
 */
#include "Fixture.h"

#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoOTP.h"

#include <QPointer>

namespace {

// Key of the option-byte block in every image decoded here. It has to equal the baseAddress
// 1FFFF800 written in the descriptions, because an image without a matching block leaves the
// registers at their old values.
constexpr quint32 kOB = 0x1FFFF800u;

// Number formats are mixed. The length of a memory block or OTP range is decimal, but element
// values such as addresses, programming widths and lock widths are hexadecimal, with or without
// 0x. So length 512 is 512 bytes, while maxProgrammeWidth 40 is 64 and lockbitWidth 10 is 16 bits.
// F0 takes its lock value from offset 0 of the lock bytes and F1 from offset 2.
const char* kOtp = R"(<Blocks>
  <Block baseAddress="1FFFF800" length="16" RegType="OptionBytes"/>
  <Block baseAddress="1FFF7800" length="32" RegType="OTP"/>
</Blocks>
<OPBytes baseAddress="1FFFF800" length="10" RegType="OptionBytes">
  <R><name>SPC</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement>
    <fields><f><name>SPC</name><brief>Security</brief><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f></fields></R>
  <R><name>WRP0</name><addressOffset>8</addressOffset><size>8</size><complement>FFFF</complement>
    <fields>
      <f><name>WP0[0]</name><brief>08000000~08000FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f>
      <f><name>WP0[1]</name><brief>08001000~08001FFF</brief><bitOffset>1</bitOffset><bitWidth>1</bitWidth></f>
    </fields></R>
</OPBytes>
<OTPBytesBlocks>
  <Range baseAddress="1FFF7000" length="512"/>
  <Range baseAddress="0x1FFF7800" length="16"/>
</OTPBytesBlocks>
<OTPBytes baseAddress="ignored" length="ignored">
  <Block>
    <name>OTP0</name><displayName>User OTP</displayName>
    <minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>40</maxProgrammeWidth>
    <eccsupport>64/128</eccsupport>
    <lockBaseAddress>1FFF7A00</lockBaseAddress><BlockCnt>2</BlockCnt>
    <baseAddress>1FFF7000</baseAddress><endAddress>1FFF701F</endAddress>
    <fields>
      <F><name LockType="ReadLock">F0</name><displayName>Field 0</displayName>
        <baseAddress>1FFF7000</baseAddress><endAddress>1FFF700F</endAddress><ifHasLockArea>1</ifHasLockArea>
        <size>10</size><lockOffset>0</lockOffset><lockbitWidth>10</lockbitWidth><LockVal>0</LockVal></F>
      <F><name LockType="">F1</name><baseAddress>1FFF7010</baseAddress><endAddress>1FFF701F</endAddress>
        <ifHasLockArea>1</ifHasLockArea><size>10</size><lockOffset>2</lockOffset><lockbitWidth>4</lockbitWidth><LockVal>F</LockVal></F>
    </fields>
  </Block>
  <Block><name>IGNORED_SECOND_CHILD</name></Block>
</OTPBytes>
<OTPBytes>
  <Block>
    <name>OTP1</name><minProgrammeWidth>20</minProgrammeWidth><maxProgrammeWidth>20</maxProgrammeWidth>
    <lockBaseAddress>0</lockBaseAddress><baseAddress>1FFF7800</baseAddress><endAddress>1FFF780F</endAddress>
    <fields><F><name>G0</name><baseAddress>1FFF7800</baseAddress><endAddress>1FFF780F</endAddress>
      <ifHasLockArea>0</ifHasLockArea><lockbitWidth>8</lockbitWidth><LockVal>FF</LockVal></F></fields>
  </Block>
</OTPBytes>
)";

// One OTPBytes element yields one block, read from its first child, so the two elements give two
// blocks and the extra child of the first is not found. A block can be reached by base address
// through otpBlocks or by name through getOTPBlock.
TEST(OtpModel, ReadsRangesBlocksAndFields)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kOtp);
    RegisterInfoOTP m(new RegisterInfo(paramsFor(0)));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    // Bit 2 of the region mask stands for OTP; the same mask is read as a whole in the region bit
    // test further down.
    EXPECT_EQ(m.hasRegionType(2), 1);
    EXPECT_EQ(m.otpBlockRanges().size(), 2);
    EXPECT_EQ(m.otpBlockRanges().value(0x1FFF7000u).length, 512u);
    const auto blocks = m.otpBlocks();
    ASSERT_EQ(blocks.size(), 2);
    const OTPBlockInfo b0 = m.getOTPBlock(QStringLiteral("OTP0"));
    // The text says 40, so a decimal reading would give 40 here instead of 64.
    EXPECT_EQ(b0.maxProgrammeWidth, 0x40u);
    EXPECT_EQ(b0.eccsupport, QStringLiteral("64/128"));
    EXPECT_EQ(b0.BlockCnt, 2u);
    ASSERT_EQ(b0.fields.size(), 2);
    EXPECT_EQ(b0.fields[0].LockType, QStringLiteral("ReadLock"));
    EXPECT_EQ(b0.fields[1].LockType, QStringLiteral("WriteLock"));  // empty attribute
    EXPECT_EQ(b0.fields[1].blockName, QStringLiteral("OTP0"));
    EXPECT_EQ(b0.fields[0].size, 0x10u);
    EXPECT_TRUE(m.getOTPBlock(QStringLiteral("IGNORED_SECOND_CHILD")).name.isEmpty());
    // The eccsupport element is optional. OTP1 leaves it out and still loads, with an empty string
    // in its place.
    EXPECT_TRUE(m.getOTPBlock(QStringLiteral("OTP1")).eccsupport.isEmpty());
    // An unknown name gives back an empty record instead of an error, so a caller has to test the
    // name or the field list before using the result.
    EXPECT_TRUE(m.getOTPBlock(QStringLiteral("nope")).fields.isEmpty());
}

// evaluateOTPLocks gets the address the lock bytes were read from and the bytes themselves, and
// sets locked in the fields of the block with that lockBaseAddress. The cases vary the bytes while
// the description stays the same.
TEST(OtpModel, LockEvaluation)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kOtp);
    // In the first case F0 reads bytes 0 and 1 as 0, which equals its LockVal 0, so it is locked.
    // With ffffffff it reads 0xFFFF, and with 0100 a nonzero value, so it stays open in both.
    const struct {
        const char* lockHex;
        int f0Locked;
        int f1Locked;
    } cases[] = {
        {"0000ffff", 1, 1},  // F0 16-bit lock equals LockVal 0; F1 (4 bits) compares against all ones
        {"ffffffff", 0, 1},
        {"0100", 0, 1},      // short buffer: F1's bytes are not needed (4-bit width copies none)
        {"", 0, 0},          // lock bytes that were not read are skipped, not guessed
    };
    for (const auto& c : cases) {
        // A new model for each case, so that a locked flag set by the previous bytes cannot make
        // the next case pass.
        RegisterInfoOTP m(new RegisterInfo(paramsFor(0)));
        ASSERT_EQ(m.loadXml(), 1);
        m.evaluateOTPLocks(0x1FFF7A00u, QByteArray::fromHex(c.lockHex));
        // otpBlocks is keyed by the block's base address, not by its lock address.
        const OTPBlockInfo byBase = m.otpBlocks().value(0x1FFF7000u);
        EXPECT_EQ(byBase.fields[0].locked, c.f0Locked) << c.lockHex;
        EXPECT_EQ(byBase.fields[1].locked, c.f1Locked) << c.lockHex;
        // The by-name copy agrees.
        EXPECT_EQ(m.getOTPBlock(QStringLiteral("OTP0")).fields[0].locked, c.f0Locked);
        // Another lock address changes nothing; a field without a lock area is never locked.
        m.evaluateOTPLocks(0x12345678u, QByteArray(8, 0));
        EXPECT_EQ(m.otpBlocks().value(0x1FFF7800u).fields[0].locked, 0);
    }
}

// OTP data are values owned by the model: replacing, clearing and copying
// never share or free a buffer behind anyone's back.
TEST(OtpModel, DataBuffersAreValues)
{
    // No description is loaded: the data maps can be filled on a bare model, and their keys are
    // plain addresses that need not belong to a known block.
    RegisterInfoOTP m(new RegisterInfo(paramsFor(0)));
    QByteArray first(16, char(0x11));
    m.insertOTPBlockData(0x100, first);
    // QByteArray shares its buffer on copy and detaches on the first write. Changing the caller's
    // array after the insert must therefore leave the sixteen 0x11 bytes in the model as they are.
    first.fill(char(0x22));
    EXPECT_EQ(m.otpBlockData().value(0x100), QByteArray(16, char(0x11)));
    // A second insert under the same address replaces the whole entry. The result is 4 bytes long,
    // not 16 bytes with the first 4 overwritten.
    m.insertOTPBlockData(0x100, QByteArray(4, char(0x33)));
    EXPECT_EQ(m.otpBlockData().value(0x100), QByteArray(4, char(0x33)));
    QMap<quint32, QByteArray> copy = m.otpBlockData();
    // Block data and lock data are two separate maps. After the lock map takes the copy, clearing
    // the block map must leave the lock map with its four 0x33 bytes.
    m.setOTPLockData(copy);
    m.clearOTPBlockData();
    EXPECT_TRUE(m.otpBlockData().isEmpty());
    EXPECT_EQ(m.otpLockData().value(0x100), QByteArray(4, char(0x33)));
    m.insertOTPLockData(0x100, QByteArray());
    EXPECT_TRUE(m.otpLockData().value(0x100).isEmpty());
    m.clearOTPLockData();
    EXPECT_TRUE(m.otpLockData().isEmpty());
}

// An OTP description that lies about its sizes fails the load with a reason;
// the bad block is not stored.
TEST(OtpModel, InconsistentBlocksAreErrors)
{
    // One valid memory block goes in front of each bad OTP block, so the loop can check that a
    // failed load still keeps the part that was read correctly.
    const char* head = R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>)";
    // Each block breaks one rule and is otherwise plausible. The field 1008 to 1010 ends one byte
    // past its block's end 100F. The lock offset FFFFFFFF plus the 4 bytes of a 0x20-bit lock
    // would wrap to 3 in 32-bit arithmetic and look small, so the bounds check has to work in a
    // wider type or without the addition.
    const struct {
        const char* why;
        const char* block;
    } cases[] = {
        {"lock width 0",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<lockBaseAddress>2000</lockBaseAddress><BlockCnt>1</BlockCnt><baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress><ifHasLockArea>1</ifHasLockArea>"
         "<lockbitWidth>0</lockbitWidth></f></fields></b>"},
        {"ECC width 0",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>20</maxProgrammeWidth><eccsupport>0/64</eccsupport>"
         "<baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress></f></fields></b>"},
        {"programming width 0",
         "<b><name>X</name><minProgrammeWidth>0</minProgrammeWidth><maxProgrammeWidth>20</maxProgrammeWidth>"
         "<baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress></f></fields></b>"},
        {"no fields",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<baseAddress>1000</baseAddress><endAddress>100F</endAddress></b>"},
        {"end below base",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<baseAddress>1000</baseAddress><endAddress>FFF</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>1000</endAddress></f></fields></b>"},
        {"field outside its block",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1008</baseAddress><endAddress>1010</endAddress></f></fields></b>"},
        {"lock offset past the lock bytes",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<lockBaseAddress>2000</lockBaseAddress><BlockCnt>2</BlockCnt><baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress><ifHasLockArea>1</ifHasLockArea>"
         "<lockOffset>FFFFFFFF</lockOffset><lockbitWidth>20</lockbitWidth></f></fields></b>"},
        {"huge lock count",
         "<b><name>X</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>"
         "<lockBaseAddress>2000</lockBaseAddress><BlockCnt>FFFFFFFF</BlockCnt><baseAddress>1000</baseAddress><endAddress>100F</endAddress>"
         "<fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress><ifHasLockArea>1</ifHasLockArea>"
         "<lockbitWidth>20</lockbitWidth></f></fields></b>"},
    };
    for (const auto& c : cases) {
        DescriptionDir dir;
        // The case supplies just the block itself. Its short tags b and f load like Block and F
        // elsewhere, because children are taken by position, while the OTPBytes name is what marks
        // the element as OTP.
        dir.write(QStringLiteral("VexaAuklet.xml"), QByteArray(head) + "<OTPBytes>" + c.block + "</OTPBytes>");
        RegisterInfoOTP m(new RegisterInfo(paramsFor(0)));
        // The load reports 0 even though the memory block was accepted, so a return of 0 does not
        // mean that the model is empty.
        EXPECT_EQ(m.loadXml(), 0) << c.why;
        EXPECT_FALSE(m.lastError().isEmpty()) << c.why;
        EXPECT_TRUE(m.otpBlocks().isEmpty()) << c.why;
        // Nothing else of the description is lost.
        EXPECT_EQ(m.memoryBlocks().size(), 1) << c.why;
        // A later evaluation over a short buffer cannot read past it.
        m.evaluateOTPLocks(0x2000, QByteArray(1, 0));
    }
}

// The OTP bit does not show that blocks were found. It is set for this model even when the
// description has no OTP element, so code that needs blocks must look at otpBlocks.
TEST(OtpModel, FileWithoutOtpElementsStillSetsTheOtpRegionBit)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>)");
    RegisterInfoOTP m(new RegisterInfo(paramsFor(0)));
    ASSERT_EQ(m.loadXml(), 1);
    // Bit 0 comes from the RegType OptionBytes and bit 2 from the OTP model, which together give
    // 0b101.
    EXPECT_EQ(m.regionTypes(), 0b101);
    EXPECT_TRUE(m.otpBlocks().isEmpty());
}

// ------------------------------------------------------------------ decorator

// The same description through a plain model and through the OTP decorator
// gives the same maps after loading and after decoding.
TEST(Decorator, SameMapsAsThePlainModel)
{
    // Both models get equal parameters and so read the same file. Each is dumped to text, so a
    // difference in a compared map shows up as a readable string difference.
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kOtp);
    RegisterInfo plain(paramsFor(0));
    RegisterInfoOTP wrapped(new RegisterInfo(paramsFor(0)));
    ASSERT_EQ(plain.loadXml(), 1);
    ASSERT_EQ(wrapped.loadXml(), 1);
    // The plain model does not read OTP elements; compare the rest.
    RegisterInfo* views[] = {&plain, &wrapped};
    QString dumps[2];
    // Removes what just the OTP model has read, its blocks, ranges and region bit 2, through the
    // base pointer. The removal also lasts for the decoding rounds below, whose dumps would
    // otherwise differ from the first round on.
    for (int i = 0; i < 2; ++i) {
        views[i]->clearOTPBlocks();
        views[i]->clearOTPBlockRanges();
        views[i]->setRegionTypes(views[i]->regionTypes() & ~0b100);
        dumps[i] = dumpModel(*views[i]);
    }
    EXPECT_EQ(dumps[0].toStdString(), dumps[1].toStdString());

    // A fixed seed gives the same images on every run, since the standard defines the output of
    // mt19937.
    std::mt19937 rng(3);
    for (int round = 0; round < 10; ++round) {
        OPBMap image;
        image.insert(kOB, rawBlock(kOB, randomBytes(rng, 16)));
        EXPECT_EQ(plain.decodeOptionBytes(image), wrapped.decodeOptionBytes(image));
        EXPECT_EQ(dumpModel(plain).toStdString(), dumpModel(wrapped).toStdString());
        // This is exactly the range in the brief of WP0[0]. The answer follows bit 0 of byte 8,
        // the WRP0 byte, so it changes with the random image and has to change in both models
        // alike.
        EXPECT_EQ(plain.protectValueForRange(0x08000000, 0x08000FFF, 0),
                  wrapped.protectValueForRange(0x08000000, 0x08000FFF, 0));
        // The decorator must hand out the raw bytes held by its inner model, not an empty map of
        // its own.
        EXPECT_EQ(wrapped.rawOptionBytes().value(kOB).data[8], image.value(kOB).data[8]);
    }
}

// Counts the virtual hooks that loading and decoding call. Parsing goes on to the base class,
// because the load needs its result, while the area update is counted and not carried out, so the
// protect areas of this model do not follow decoded values.
class CountingModel : public RegisterInfo {
public:
    explicit CountingModel(McuParams p) : RegisterInfo(std::move(p)) {}
    int parses = 0;
    int updates = 0;
    void parseXml(tinyxml2::XMLElement* root) override
    {
        ++parses;
        RegisterInfo::parseXml(root);
    }
    void updateProtectAreas() override { ++updates; }
};

// Counts the same hooks on the outer side and then forwards them, so the inner counters also show
// the calls that arrive through the decorator.
class CountingDecorator : public RegisterInfoDecorator {
public:
    using RegisterInfoDecorator::RegisterInfoDecorator;
    int parses = 0;
    int updates = 0;
    void parseXml(tinyxml2::XMLElement* root) override
    {
        ++parses;
        RegisterInfoDecorator::parseXml(root);
    }
    void updateProtectAreas() override
    {
        ++updates;
        RegisterInfoDecorator::updateProtectAreas();
    }
};

TEST(Decorator, CallsItsOwnHooksOnlyAfterSuccess)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), kOtp);
    dir.write(QStringLiteral("VexaCurlew.xml"), "<!-- no element -->");
    // The pointer stays usable for reading the counters because d owns the model and lives until
    // the end of the test.
    auto* inner = new CountingModel(paramsFor(0));
    CountingDecorator d(inner);
    ASSERT_EQ(d.loadXml(), 1);
    EXPECT_EQ(d.parses, 1);
    EXPECT_EQ(inner->parses, 2);  // its own load, then the decorator's forwarded parse
    OPBMap image;
    image.insert(kOB, rawBlock(kOB, QByteArray(16, char(0xFF))));
    // Decoding runs in the same two steps as loading: the inner model decodes and calls its own
    // update hook, then the decorator calls its hook, which forwards once more. That makes one
    // update outside and two inside.
    EXPECT_EQ(d.decodeOptionBytes(image), 1);
    EXPECT_EQ(d.updates, 1);
    EXPECT_EQ(inner->updates, 2);

    // Series 5 selects the file that holds just a comment. It loads with 1, yet there is no root
    // element to hand on, so the decorator's parse hook must not run.
    d.setMcuParams(paramsFor(5));
    EXPECT_EQ(d.loadXml(), 1);  // a document without any element
    EXPECT_EQ(d.parses, 1);
    d.setMcuParams(paramsFor(4));  // no such file
    // The inner load fails here, so the decorator has to stop before its own hook and return the
    // failure.
    EXPECT_EQ(d.loadXml(), 0);
    EXPECT_EQ(d.parses, 1);
}

// A decorator has no parameter state that could drift from the inner model: reads and writes go
// through to the inner block, which is why both pointers show the same flash size after each
// change.
TEST(Decorator, ParameterBlocks)
{
    auto* inner = new RegisterInfo(paramsFor(3, 16));
    RegisterInfoDecorator d(inner);
    EXPECT_EQ(d.mcuParams().series, 3);
    d.setMcuParams(paramsFor(4, 32));
    EXPECT_EQ(d.mcuParams().flashSizeKB, 32);  // the inner model's block
    EXPECT_EQ(inner->mcuParams().flashSizeKB, 32);
    d.copyMcuParamsFrom(paramsFor(5, 64));
    EXPECT_EQ(inner->mcuParams().flashSizeKB, 64);

    // The second constructor argument replaces the parameters the inner model was built with, so
    // series 2 wins over series 1.
    RegisterInfoOTP otp(new RegisterInfo(paramsFor(1, 16)), paramsFor(2, 128));
    EXPECT_EQ(otp.mcuParams().series, 2);
    EXPECT_EQ(otp.setMcuParams(paramsFor(6, 256)), 1);
    EXPECT_EQ(otp.mcuParams().flashSizeKB, 256);
    // The path depends on the series passed in. Series 6 shares its file with series 4.
    EXPECT_EQ(otp.descriptionFilePath(6).endsWith(QStringLiteral("VexaBittern.xml")), true);
}

// The decorator owns its inner model and frees it exactly once.
TEST(Decorator, OwnsAndFreesItsInnerModelOnce)
{
    // The counter is captured by reference, so it has to be declared outside the block in which
    // the models die.
    int destroyed = 0;
    auto* inner = new RegisterInfo(paramsFor(0));
    QObject::connect(inner, &QObject::destroyed, [&destroyed] { ++destroyed; });
    // QPointer turns null when its object is destroyed, which allows a check after the scope
    // without touching freed memory.
    QPointer<RegisterInfo> watch(inner);
    {
        // Leaving the scope destroys owner, which deletes its child d, which in turn has to free
        // inner. A count of 2 would be a double delete, and 0 a leak.
        QObject owner;
        auto* d = new RegisterInfoOTP(inner, &owner);  // the decorator has a parent, the inner one none
        Q_UNUSED(d);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(watch.isNull());

    // An inner model that had a parent of its own is taken over, not shared.
    QObject* oldParent = new QObject;
    auto* adopted = new RegisterInfo(oldParent);
    int adoptedDestroyed = 0;
    QObject::connect(adopted, &QObject::destroyed, [&adoptedDestroyed] { ++adoptedDestroyed; });
    // The constructor must detach the model from oldParent. Otherwise deleting oldParent would
    // destroy the model as its child and leave the decorator with a dangling pointer.
    auto* d2 = new RegisterInfoDecorator(adopted);
    delete oldParent;
    EXPECT_EQ(adoptedDestroyed, 0);
    delete d2;
    EXPECT_EQ(adoptedDestroyed, 1);

    RegisterInfoDecorator noInner(nullptr);  // still a usable model
    EXPECT_EQ(noInner.groupCount(), 0);
    // With no area to match, the query answers 1, the value for a range that is not protected.
    EXPECT_EQ(noInner.protectValueForRange(0, 1, 0), 1);
}

// An OTP model over a mode-selected inner model (as the Ochre and Varrow
// families build it) reads both the layouts and the OTP blocks.
TEST(Decorator, OtpOverModeSelectedModel)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("VexaAuklet.xml"), R"(<B><M baseAddress="1FFFF800" length="16" RegType="OptionBytes"/></B>
<Architectures><G type="1"><Mode baseAddress="1FFFF800" byteOffset="2" bitOffset="0" bitWidth="1" value="1"/></G>
  <G type="2"><Mode baseAddress="1FFFF800" byteOffset="2" bitOffset="0" bitWidth="1" value="0"/></G></Architectures>
<OPBytesArchitecture type="1"><OPBytes baseAddress="1FFFF800" length="10">
  <R><name>OB_WP</name><addressOffset>8</addressOffset><size>20</size><fields>
    <f><name>OB_WP[31]</name><bitOffset>31</bitOffset><bitWidth>1</bitWidth></f></fields></R></OPBytes></OPBytesArchitecture>
<OPBytesArchitecture type="2"><OPBytes baseAddress="1FFFF800" length="10">
  <R><name>OTHER</name><addressOffset>8</addressOffset><size>8</size></R></OPBytes></OPBytesArchitecture>
<OTPBytes><b><name>O</name><minProgrammeWidth>8</minProgrammeWidth><maxProgrammeWidth>8</maxProgrammeWidth>
  <baseAddress>1000</baseAddress><endAddress>100F</endAddress>
  <fields><f><name>A</name><baseAddress>1000</baseAddress><endAddress>100F</endAddress></f></fields></b></OTPBytes>)");
    // The inner model picks the register layout from the decoded bytes, and the OTP wrapper adds
    // the blocks. Both get the same parameters, because those passed to the wrapper replace the
    // inner ones.
    RegisterInfoOTP m(new RegisterInfoArchFBMode(paramsFor(0)), paramsFor(0));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    EXPECT_EQ(m.otpBlocks().size(), 1);
    // With all bytes 0xFF, bit 0 of byte 2 is 1, which matches the Mode of group type 1 and
    // selects layout 1.
    QByteArray bytes(16, char(0xFF));
    // OB_WP starts at offset 8 and is 0x20 bits wide, so it covers bytes 8 to 11 in little-endian
    // order, and bit 31 is the top bit of byte 11.
    bytes[11] = 0x00;  // OB_WP[31] = 0
    OPBMap image;
    image.insert(kOB, rawBlock(kOB, bytes));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    EXPECT_EQ(m.selectedLayout(), 1);
    BitFieldItem f;
    m.getBitField(QStringLiteral("OB_WP##OB_WP[31]"), f);
    EXPECT_EQ(f.name, QStringLiteral("OB_WP[31]"));
    EXPECT_EQ(f.value, 0u);
    // 0xFE clears bit 0 of byte 2, so the mode value becomes 0 and the next decode has to switch
    // the same model to layout 2 without a reload.
    bytes[2] = char(0xFE);
    image.insert(kOB, rawBlock(kOB, bytes));
    ASSERT_EQ(m.decodeOptionBytes(image), 1);
    EXPECT_EQ(m.selectedLayout(), 2);
    // OTHER is 8 bits at offset 8, so it reads 0xFF and is not touched by the zero still stored in
    // byte 11.
    EXPECT_EQ(m.getRegister(QStringLiteral("OTHER")).currentValue, 0xFFu);
}

} // namespace
