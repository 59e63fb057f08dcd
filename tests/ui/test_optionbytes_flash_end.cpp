// The option-byte tree of database parts whose description is shared by
// parts of several flash sizes: no write-protect field guards memory past the
// part's flash, every one that guards memory it has is shown, and an apply
// writes the hidden bits back as they were read.
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationParams.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "platform/DataPath.h"
#include "platform/chipdb/ChipDatabase.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "regmodel/RegisterInfo.h"
#include "ui/editors/EditOptionBytesDlg.h"

#include <QPushButton>
#include <QStandardItemModel>
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace {

const QString kShipped = QStringLiteral(VEXA_TEST_DATA_DIR);
// The series whose description has no layouts per flash size.
const std::set<int> kPlainSeries = {0, 1, 2, 3, 4, 8, 9, 12, 13, 15, 18, 19, 33, 37};

// The database part's own chip class, every option byte read as fill.
std::shared_ptr<VexaMCU> partChip(const chipdb::ChipEntry& e, uchar fill)
{
    std::shared_ptr<VexaMCU> m = CommunicationExecutor::makeFamilyChip(e.series);
    if (!m)
        m = std::make_shared<VexaMCU>();
    EXPECT_EQ(m->InitByPartNo(e.partNo.c_str()), 1);
    EXPECT_EQ(m->registerInfo->loadXml(), 1) << m->registerInfo->lastError().toStdString();
    for (const MemoryBlockInfo& b : m->registerInfo->memoryBlocks()) {
        OPBytesRawBlock raw;
        raw.address = b.baseAddress;
        raw.length = b.length;
        std::memset(raw.data, fill, sizeof raw.data);
        m->optionBytes->insert(b.baseAddress, raw);
    }
    EXPECT_EQ(m->registerInfo->decodeOptionBytes(*m->optionBytes), 1);
    m->optionBytesValid = 1;
    return m;
}

// Register name -> field names the tree shows under it.
std::map<QString, std::set<QString>> shownFields(QStandardItemModel* model)
{
    std::map<QString, std::set<QString>> out;
    QStandardItem* root = model->invisibleRootItem();
    for (int g = 0; g < root->rowCount(); ++g) {
        QStandardItem* group = root->child(g, 0);
        for (int r = 0; r < group->rowCount(); ++r) {
            QStandardItem* reg = group->child(r, 0);
            for (int f = 0; f < reg->rowCount(); ++f)
                out[reg->text()].insert(reg->child(f, 0)->text());
        }
    }
    return out;
}

class FlashEndTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerCommunicationTypes();
        DataPath::setRoot(kShipped);
        ASSERT_NE(VexaMCU_DLL_Init(), 0);
        QObject::connect(&service, &CommunicationService::startApplyOptionBytes, &service,
                         [this](CommunicationParams p) { applied.push_back(p); }, Qt::DirectConnection);
    }
    void TearDown() override
    {
        dialog.reset();
        setCurrentMcu(std::make_shared<VexaMCU>());
    }
    void open(std::shared_ptr<VexaMCU> chip)
    {
        dialog.reset();
        mcu = std::move(chip);
        setCurrentMcu(mcu);
        dialog = std::make_unique<EditOptionBytesDlg>(nullptr, &service);
    }

    CommunicationService service;
    testsupport::ScopedPrompts prompts{true};
    std::shared_ptr<VexaMCU> mcu;
    std::unique_ptr<EditOptionBytesDlg> dialog;
    std::vector<CommunicationParams> applied;
};

TEST_F(FlashEndTree, WriteProtectFieldsGuardOnlyThePartsFlash)
{
    int parts = 0, hidden = 0;
    for (const chipdb::ChipEntry& e : chipdb::entries()) {
        if (!kPlainSeries.count(e.series))
            continue;
        SCOPED_TRACE(e.partNo);
        ++parts;
        open(partChip(e, 0x00));
        const auto shown = shownFields(dialog->treeModel());
        const RegisterInfo& model = *mcu->registerInfo;
        const quint32 flashEnd = mcu->params.flashEnd;
        for (const OPBytesInfo& g : model.groups()) {
            for (const RegisterItem& r : g.registers) {
                for (const BitFieldItem& f : r.fields) {
                    ProtectArea area;
                    const QString key = RegisterInfo::fieldKey(r.name, f.name);
                    const bool isShown = shown.count(r.name) && shown.at(r.name).count(f.name);
                    if (!model.getProtectArea(key, area)) {
                        EXPECT_TRUE(isShown) << f.name.toStdString() << " protects no range yet is missing";
                        continue;
                    }
                    // Shown exactly when it guards some of the part's flash.
                    EXPECT_EQ(isShown, area.startAddress <= flashEnd)
                        << f.name.toStdString() << " " << f.brief.toStdString() << " flash end 0x" << std::hex
                        << flashEnd;
                    hidden += isShown ? 0 : 1;
                }
            }
        }
    }
    EXPECT_GE(parts, 14) << "a part of every plain series";
    EXPECT_GT(hidden, 0) << "some small part lacks memory its description protects";
}

TEST_F(FlashEndTree, ApplyWritesHiddenBitsBackAsRead)
{
    // 16 KB of 4 KB groups: WP0[0..3] guard it, WP0[4..7] memory it lacks.
    chipdb::ChipEntry entry;
    for (const chipdb::ChipEntry& e : chipdb::entries())
        if (e.partNo == "VexaA010F4P6")
            entry = e;
    ASSERT_EQ(entry.flashSizeKB, 16);
    // Read with every group protected (0), the hidden ones included.
    open(partChip(entry, 0x00));
    const OPBMap before = *mcu->optionBytes;
    const auto shown = shownFields(dialog->treeModel());
    ASSERT_TRUE(shown.count(QStringLiteral("WRP0")));
    EXPECT_EQ(shown.at(QStringLiteral("WRP0")),
              (std::set<QString>{QStringLiteral("WP0[0]"), QStringLiteral("WP0[1]"), QStringLiteral("WP0[2]"),
                                 QStringLiteral("WP0[3]")}));

    // Release group 0 and apply.
    const QModelIndexList hits =
        dialog->treeModel()->match(dialog->treeModel()->index(0, 0), Qt::DisplayRole, QStringLiteral("WP0[0]"), 1,
                                   Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(hits.size(), 1);
    QStandardItem* name = dialog->treeModel()->itemFromIndex(hits.first());
    QStandardItem* cell = name->parent()->child(name->row(), 1);
    cell->setCheckState(Qt::Checked);
    dialog->findChild<QPushButton*>(QStringLiteral("Btn_Apply"))->click();
    ASSERT_EQ(applied.size(), 1u);
    const OPBMap* sent =
        applied.front().getValue(QString::fromLatin1(ParamKey::OptionBytesMap), static_cast<OPBMap*>(nullptr));
    ASSERT_NE(sent, nullptr);

    // WRP0 (offset 8) goes out as 0x01: bit 0 released, the hidden bits 4-7
    // as read; its complement WRP0_N (offset 9) follows; nothing else moves.
    const quint32 block = 0x1FFFF800u;
    ASSERT_TRUE(sent->contains(block));
    EXPECT_EQ(sent->value(block).data[8], 0x01);
    EXPECT_EQ(sent->value(block).data[9], 0xFE);
    for (quint32 i = 0; i < before.value(block).length; ++i) {
        if (i != 8 && i != 9) {
            EXPECT_EQ(sent->value(block).data[i], before.value(block).data[i]) << "offset " << i;
        }
    }
    BitFieldItem hiddenBit;
    mcu->registerInfo->getBitField(RegisterInfo::fieldKey(QStringLiteral("WRP0"), QStringLiteral("WP0[7]")), hiddenBit);
    EXPECT_EQ(hiddenBit.value, 0u);
    BitFieldItem edited;
    mcu->registerInfo->getBitField(RegisterInfo::fieldKey(QStringLiteral("WRP0"), QStringLiteral("WP0[0]")), edited);
    EXPECT_EQ(edited.value, 1u);
}

} // namespace
