// Every part of the chip database: the option-byte layout its family's
// register model chooses from the simulated chip's own option bytes, and the
// blocks and fields the option-byte tree then shows. A description with
// layouts must find one for every part; a range field of a chosen layout
// guards memory the part has; no single-bank part shows a bank-2 field.
#include "FamilyEndToEnd.h"
#include "platform/chipdb/ChipDatabase.h"

#include <map>

namespace {

// One expected result per database part. Layout and field counts are both pinned because either
// can match alone: VexaW303CCT6 and VexaW303RET6 both show 38 fields at 0x1FFFF800, but through
// layouts 1 and 2.
struct PartLayout {
    const char* partNo;
    int layout;                      // 255: the description has no layouts
    // Keyed by a group's base address, the count summed over all its registers. VexaStilt429ZIT6,
    // for example, must show 13 fields at 0x1FFEC000 and 18 at 0x1FFFC000.
    std::map<quint32, int> fields;   // block of each group -> fields it shows
};

// The table is built on the first call and lives until the program ends, so the test can keep
// pointers to its rows.
const std::vector<PartLayout>& expectedLayouts()
{
    static const std::vector<PartLayout> table = {
        {"VexaA010F4P6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA010K6T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA010C6T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA030C8T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA030R8T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA031C8T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA031RBT6", 255, {{0x1FFFF800U, 46}}},
        {"VexaA061K8U6", 255, {{0x1FFFF800U, 46}}},
        {"VexaB103C8T6", 255, {{0x1FFFF800U, 49}}},
        {"VexaB103RBT6", 255, {{0x1FFFF800U, 49}}},
        {"VexaB105RCT6", 255, {{0x1FFFF800U, 47}}},
        {"VexaB107VET6", 255, {{0x1FFFF800U, 49}}},
        {"VexaD401CCU6", 1, {{0x1FFFC000U, 12}}},
        {"VexaSnipe411RET6", 2, {{0x1FFFC000U, 14}}},
        {"VexaStilt429ZIT6", 3, {{0x1FFEC000U, 13}, {0x1FFFC000U, 18}}},
        {"VexaE010K6U6", 255, {{0x1FFFF800U, 48}}},
        {"VexaE031C8T6", 255, {{0x1FFFF800U, 48}}},
        {"VexaE071RBT6", 255, {{0x1FFFF800U, 48}}},
        {"VexaG303CBT6", 255, {{0x1FFFF800U, 49}}},
        {"VexaH100C8T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaI401KBU6", 255, {{0x1FFFF800U, 46}}},
        {"VexaJ002F4P6", 255, {{0x1FFFF800U, 20}}},
        {"VexaI431RCT6", 255, {{0x1FFFF800U, 46}}},
        {"VexaK030K8T6", 255, {{0x1FFFF800U, 48}}},
        {"VexaK031C6T6", 255, {{0x1FFFF800U, 48}}},
        {"VexaL552CET6", 2, {{0x1FFFF800U, 16}}},
        {"VexaM421CBT6", 255, {{0x40022040U, 20}, {0x40022808U, 12}}},
        {"VexaM421V0T6", 255, {{0x40022040U, 20}, {0x40022808U, 12}}},
        {"VexaO030F6P6", 1, {{0x1FFFF800U, 20}, {0x40022068U, 2}}},
        {"VexaO030K8U6", 2, {{0x1FFFF800U, 29}, {0x40022068U, 2}}},
        {"VexaP101C8T6", 255, {{0x1FFFF800U, 28}}},
        {"VexaQ743ZIT6", 255, {{0x40022814U, 5}, {0x5200201CU, 29}, {0x52002068U, 1}}},
        {"VexaR403CCT6", 255, {{0x40022040U, 18}, {0x40022808U, 16}}},
        {"VexaR403RET6", 255, {{0x40022040U, 18}, {0x40022808U, 16}}},
        {"VexaS030C6T6", 255, {{0x1FFFF800U, 19}}},
        {"VexaT405VET6", 1, {{0x1FFEC000U, 1}, {0x1FFFC000U, 14}, {0x40023E08U, 3}}},
        {"VexaT405RGT6", 2, {{0x1FFEC000U, 1}, {0x1FFFC000U, 18}, {0x40023E08U, 3}}},
        {"VexaU7A3ZIT6", 255, {{0x40022020U, 18}}},
        {"VexaU7A3RET6", 255, {{0x40022020U, 18}}},
        {"VexaX010F6P6", 255, {{0x1FFFF800U, 19}}},
        {"VexaN071K8U6", 255, {{0x40022020U, 12}}},
        {"VexaN071CBT6", 255, {{0x40022020U, 12}}},
        {"VexaH101RBT6", 255, {{0x1FFFF800U, 46}}},
        {"VexaK070CBT6", 255, {{0x1FFFF800U, 48}}},
        {"VexaLinnet103C8T6", 255, {{0x1FFFF800U, 48}}},
        {"VexaLinnet103RBT6", 255, {{0x1FFFF800U, 48}}},
        {"VexaV103C8T6", 1, {{0x1FFFF800U, 22}}},
        {"VexaV103CBT6", 2, {{0x1FFFF800U, 38}}},
        {"VexaW303CCT6", 1, {{0x1FFFF800U, 38}}},
        {"VexaW303RET6", 2, {{0x1FFFF800U, 38}}},
        {"VexaY474RET6", 255, {{0x40022020U, 13}}},
        {"VexaAvocet130K6T6", 255, {{0x1FFFF800U, 28}}},
        {"VexaM0130C8T6", 255, {{0x1FFFF800U, 46}}},
        {"VexaC580RET6", 1, {{0x1FFF02C0U, 2}, {0x1FFF02E0U, 2}, {0x1FFF0300U, 2}, {0x1FFF0320U, 2}, {0x5200201CU, 35}, {0x5200220CU, 10}}},
        {"VexaC581VGT6", 2, {{0x1FFF02C0U, 2}, {0x1FFF02E0U, 2}, {0x1FFF0300U, 2}, {0x1FFF0320U, 2}, {0x5200201CU, 47}, {0x5200220CU, 10}}},
        {"VexaC560R0T6", 3, {{0x1FFF02C0U, 2}, {0x1FFF02E0U, 2}, {0x1FFF0300U, 2}, {0x1FFF0320U, 2}, {0x5200201CU, 31}, {0x5200220CU, 10}}},
        {"VexaC566RKT6", 6, {{0x1FFF02C0U, 2}, {0x1FFF02E0U, 2}, {0x1FFF0300U, 2}, {0x1FFF0320U, 2}, {0x5200201CU, 31}, {0x5200220CU, 10}}},
        {"VexaZ103C8T6", 255, {{0x40022018U, 36}}},
        {"VexaZ103RCT6", 255, {{0x40022018U, 36}}},
        {"VexaM432KCU6", 255, {{0x40022040U, 20}, {0x40022808U, 12}}},
        {"VexaG431CBT6", 255, {{0x1FFFF800U, 23}}},
        {"VexaG431RCT6", 255, {{0x1FFFF800U, 23}}},
        {"VexaL562CET6", 2, {{0x1FFFF800U, 16}}},
        {"VexaAvocet240C8T6", 255, {{0x1FFFF800U, 28}}},
        {"VexaM0240RBT6", 255, {{0x1FFFF800U, 46}}},
        {"VexaQ730VBT6", 255, {{0x4002281CU, 5}, {0x5200201CU, 14}, {0x52002068U, 1}}},
        {"VexaGodwit031K8U6", 255, {{0x1FFF6800U, 3}, {0x40022028U, 7}}},
        {"VexaHobby041C8T6", 255, {{0x1FFF6800U, 3}, {0x40022028U, 7}}},
        {"VexaJ460CBT6", 255, {{0x1FFF6800U, 3}, {0x40022028U, 11}}},
        {"VexaY0B1CCT6", 255, {{0x40022020U, 7}}},
        {"VexaY0B1RET6", 255, {{0x40022020U, 7}}},
        {"VexaG0C1K8U6", 255, {{0x40022020U, 11}}},
    };
    return table;
}

// The option bytes as the simulated part holds them before anything is written.
OPBMap initialImage(const SimTarget& chip, const RegisterInfo& model)
{
    OPBMap image;
    for (const MemoryBlockInfo& b : model.memoryBlocks()) {
        OPBytesRawBlock raw;
        raw.address = b.baseAddress;
        raw.length = b.length;
        // A source shorter than the block leaves its tail at zero instead of indeterminate, so
        // decoding gives the same result on each run.
        std::fill(raw.data, raw.data + kOptionBlockBytes, 0);
        // The simulated chip is first asked for the block as option bytes. If it returns none for
        // that address, the block is read as plain memory at the same address, limited to what the
        // raw buffer holds.
        const std::vector<uint8_t> bytes = chip.optionBytes(b.baseAddress);
        if (!bytes.empty())
            std::copy(bytes.begin(), bytes.begin() + long(std::min<size_t>(bytes.size(), b.length)), raw.data);
        else
            chip.peek(b.baseAddress, raw.data, std::min<size_t>(b.length, kOptionBlockBytes));
        image.insert(b.baseAddress, raw);
    }
    return image;
}

// Tells whether the address range written in a field's brief, as hexadecimal "start~end", overlaps
// at least one page of the map. The caller passes only briefs that contain a tilde. A start that
// does not parse gives false.
bool guardsSomePage(const FlashPageMap& map, const BitFieldItem& f, quint32 flashEnd)
{
    const int tilde = f.brief.indexOf(QLatin1Char('~'));
    bool ok = false;
    const quint32 start = f.brief.left(tilde).toUInt(&ok, 16);
    const QString rest = f.brief.mid(tilde + 1);
    // Nothing after the tilde means the range runs to the end of the part's flash. An end that
    // does not parse becomes 0, which no page above address 0 can overlap.
    const quint32 end = rest.isEmpty() ? flashEnd : rest.toUInt(nullptr, 16);
    // Both ends count as inside the range. For 0x08001000~0x08001FFF, a page from 0x08001800 to
    // 0x08001FFF matches, while one starting at 0x08002000 does not.
    return ok && std::any_of(map.pages.begin(), map.pages.end(),
                             [&](const FlashPage& p) { return p.end >= start && p.start <= end; });
}

} // namespace

// Works without a connect or a bootloader: each part's option bytes go straight from the simulated
// chip into the register model, and the resulting groups are compared with the table.
TEST(DatabaseLayouts, EveryPartShowsTheLayoutOfWhatItHas)
{
    // The root has to be set before the init call, which reads the chip database from there and
    // returns 0 when it cannot.
    DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
    ASSERT_NE(VexaMCU_DLL_Init(), 0);
    std::map<std::string, const PartLayout*> wanted;
    for (const PartLayout& p : expectedLayouts())
        wanted[p.partNo] = &p;
    // A part listed twice collapses into one key, so this compares distinct names. Together with
    // the row lookup in the loop, it catches both a part without a row and a row without a part.
    EXPECT_EQ(wanted.size(), chipdb::entries().size()) << "one row per database part";

    // An ASSERT that fails in this loop ends the whole test and leaves the later parts unchecked;
    // an EXPECT lets the remaining fields and parts be compared.
    for (const chipdb::ChipEntry& e : chipdb::entries()) {
        SCOPED_TRACE(e.partNo);
        const auto row = wanted.find(e.partNo);
        ASSERT_NE(row, wanted.end()) << "no row for this part";
        SimChipConfig cfg;
        std::string error;
        ASSERT_TRUE(simConfigForEntry(e, &cfg, &error)) << error;
        const SimTarget chip(cfg);
        // A series without a family class of its own yields null here and is tested with the base
        // chip class.
        std::shared_ptr<VexaMCU> m = CommunicationExecutor::makeFamilyChip(e.series);
        if (!m)
            m = std::make_shared<VexaMCU>();
        ASSERT_EQ(m->InitByPartNo(e.partNo.c_str()), 1);
        RegisterInfo& model = *m->registerInfo;
        // The order matters: the description supplies the memory blocks that initialImage walks,
        // and the image it builds is what decoding takes to choose the layout.
        ASSERT_EQ(model.loadXml(), 1) << model.lastError().toStdString();
        const OPBMap image = initialImage(chip, model);
        ASSERT_EQ(model.decodeOptionBytes(image), 1) << model.lastError().toStdString();
        // The page map is loaded from the same image as the register model, so the range check
        // below compares fields and pages of one chip state.
        ASSERT_EQ(m->pageMap->LoadFlashXml(m->params, image), 1);

        EXPECT_EQ(int(model.selectedLayout()), row->second->layout);
        std::map<quint32, int> shown;
        for (const OPBytesInfo& g : model.groups()) {
            int n = 0;
            for (const RegisterItem& r : g.registers) {
                n += r.fields.size();
                for (const BitFieldItem& f : r.fields) {
                    // A database entry with no bank 2 pages counts as single-bank. The search
                    // ignores case, so "Bank 2" in a brief is caught too.
                    if (e.bank2PageCount == 0) {
                        EXPECT_FALSE(f.brief.contains(QLatin1String("bank 2"), Qt::CaseInsensitive))
                            << f.name.toStdString() << " on a single-bank part";
                    }
                    // Ranges are checked only where a layout was chosen. Parts whose row says 255
                    // skip this, as do fields whose brief has no tilde.
                    if (row->second->layout != 255 && f.brief.contains(QLatin1Char('~'))) {
                        EXPECT_TRUE(guardsSomePage(*m->pageMap, f, m->params.flashEnd))
                            << f.name.toStdString() << " " << f.brief.toStdString() << " guards nothing of this part";
                    }
                }
            }
            // A group is recorded even when it shows no field, so an unexpected empty group still
            // makes the maps differ.
            shown[g.baseAddress] = n;
        }
        // Comparing whole maps reports a missing block, an extra block and a wrong count alike.
        EXPECT_EQ(shown, row->second->fields);
    }
}
