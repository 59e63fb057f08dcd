// The option-byte editor offscreen: the tree a decoded image gives, the edit
// rules of each series, the Efuse file and the exact apply requests.
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Ashlar.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "operations/CommunicationParams.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "platform/DataPath.h"
#include "platform/Log.h"
#include "regmodel/RegisterInfo.h"
#include "ui/editors/EditOptionBytesDlg.h"
#include "ui/editors/OptionEditFamily.h"
#include "ui/editors/OptionEditSupport.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace {

using testsupport::ScopedPrompts;

// Takes the log lines of one test, so none is left waiting for the next
// test's writer.
class LogSink : public QObject {
    Q_OBJECT
public:
    // Holds the message text alone; the slot drops the level and the context, so a test can search
    // for wording but not for severity.
    QStringList lines;
    LogSink()
    {
        // The leading 1 is what Qt's SLOT() macro puts in front of a signature, so this literal
        // equals SLOT(onLogWrite(int, LogContext, QString)). The slot is found by this text at run
        // time: renaming it or changing its parameter types must be repeated here, as the compiler
        // will not notice.
        Logger::instance().installLogWriter(this, "1onLogWrite(int, LogContext, QString)");
        Logger::instance().loggerStart();
        // Lines earlier tests left waiting for a writer are not this test's.
        QCoreApplication::processEvents();
        // Has to come after processEvents(): the waiting lines are first delivered into the list
        // and then thrown away. Cleared earlier, the list would still pick them up.
        lines.clear();
    }
    bool waitForLine(const QString& part)
    {
        // Matches on a substring, so a caller passes a distinctive part of the line. The condition
        // is polled because a log line can arrive later than the call that caused it.
        return testsupport::waitFor([&] { return lines.filter(part).size() > 0; }, 10000);
    }

public slots:
    void onLogWrite(int, LogContext, QString message) { lines << message; }
};

// The directory macro is a string literal joined to the suffix at compile time. Cases built on
// kFixtures rely on field names and offsets of the descriptions there, those on kShipped on the
// data directory that TearDown also restores.
const QString kFixtures = QStringLiteral(VEXA_TEST_FIXTURE_DIR "/opbedit");
const QString kShipped = QStringLiteral(VEXA_TEST_DATA_DIR);

// A chip object of a series whose description is read from root; every
// block of the image holds fill, then the bytes of patches.
std::shared_ptr<VexaMCU> makeChip(int series, const QString& root, uchar fill = 0xFF,
                                  const QMap<quint32, QByteArray>& patches = {}, int externalStorage = 0)
{
    // The root is global state and must be set before loadXml() below looks for the series'
    // description. TearDown puts it back to kShipped, so a test that uses another root does not
    // affect the next one.
    DataPath::setRoot(root);
    // The secure-mode families answer the editor from their own models.
    std::shared_ptr<VexaMCU> mcu;
    // The dynamic type matters, not just the series number: OptionEditFamily::create() gives
    // answers from the family's own model for these classes, while any other series gets the plain
    // class and its general answers.
    switch (series) {
    case 24: mcu = std::make_shared<VexaMCU_Zephyr>(); break;
    case 45: mcu = std::make_shared<VexaMCU_Ashlar>(); break;
    case 38: mcu = std::make_shared<VexaMCU_Bracken>(); break;
    default: mcu = std::make_shared<VexaMCU>(); break;
    }
    // The parameters are filled in before a register model is built from them or handed them
    // below; series and externalStorage set here are what the model gets to work with.
    mcu->params.series = series;
    mcu->params.partNo = QStringLiteral("TestPart");
    mcu->params.externalStorage = externalStorage;
    // typeid compares the exact dynamic type. A dynamic_cast to VexaMCU would also succeed for the
    // family classes, and replacing their registerInfo with a plain RegisterInfo would take away
    // the model that their secure-mode answers come from. They keep it and only receive the
    // parameters.
    if (typeid(*mcu) == typeid(VexaMCU))
        mcu->registerInfo = std::make_unique<RegisterInfo>(mcu->params);
    else
        mcu->registerInfo->setMcuParams(mcu->params);
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and does not compile
    // in a function that returns a pointer. A failed load is reported with the model's error text
    // and the function goes on.
    EXPECT_EQ(mcu->registerInfo->loadXml(), 1) << mcu->registerInfo->lastError().toStdString();
    const QMap<quint32, MemoryBlockInfo> blocks = mcu->registerInfo->memoryBlocks();
    for (const MemoryBlockInfo& b : blocks) {
        OPBytesRawBlock raw;
        raw.address = b.baseAddress;
        raw.length = b.length;
        // Fills the whole buffer, not just the block's length, so comparisons over the full array
        // never meet uninitialised bytes.
        memset(raw.data, fill, sizeof raw.data);
        // Patches are looked up by the block's base address. One keyed by an address at which no
        // block starts has no effect, so a typing slip there shows as unpatched fill bytes.
        const QByteArray p = patches.value(b.baseAddress);
        // The patch covers the front of the block and the fill stays behind it: patch A5 5A over
        // fill FF gives A5 5A FF FF and so on. A block without a patch yields an empty array and
        // copies nothing; qMin keeps a long patch inside the buffer.
        memcpy(raw.data, p.constData(), size_t(qMin(p.size(), int(kOptionBlockBytes))));
        mcu->optionBytes->insert(b.baseAddress, raw);
    }
    // Decoding comes after the last block is inserted, since the field values are taken from the
    // image. The image is marked valid once both agree.
    mcu->registerInfo->decodeOptionBytes(*mcu->optionBytes);
    mcu->optionBytesValid = 1;
    return mcu;
}

// Runs the dialog against a service that only has its signals recorded, so no chip is needed. A
// test calls open(), edits cells, clicks buttons, then looks at three places: the tree, the image
// with its decoded fields, and the lists of messages and requests. To end an operation the test
// emits the completion signal itself.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerCommunicationTypes();
        // The handler reads the answer member when a question comes up, not when it is installed,
        // so a test may change the answer between two edits. Plain notices are recorded the same
        // way as questions.
        UiPrompts::setMessageHandler([this](const UiPrompts::Message& m) {
            prompts.messages.push_back(m);
            return answer;
        });
        // A direct connection runs the lambda inside the emit, so a request is in the list as soon
        // as click() returns and no event loop has to turn. The three kinds recorded here are how
        // tests tell an apply, an AES IV apply and a read apart.
        QObject::connect(&service, &CommunicationService::startApplyOptionBytes, &service,
                         [this](CommunicationParams p) { requests.push_back({QStringLiteral("apply"), p}); },
                         Qt::DirectConnection);
        QObject::connect(&service, &CommunicationService::startApplyAESIV, &service,
                         [this](CommunicationParams p) { requests.push_back({QStringLiteral("aesiv"), p}); },
                         Qt::DirectConnection);
        QObject::connect(&service, &CommunicationService::startGetOptionBytes, &service,
                         [this](CommunicationParams p) { requests.push_back({QStringLiteral("read"), p}); },
                         Qt::DirectConnection);
    }
    void TearDown() override
    {
        // The dialog goes first, while the chip it edits and the service it was given still exist.
        // Only then is the current chip replaced, so the next test does not start with this one's
        // image.
        dialog.reset();
        setCurrentMcu(std::make_shared<VexaMCU>());
        DataPath::setRoot(kShipped);
    }

    void open(std::shared_ptr<VexaMCU> chip)
    {
        mcu = std::move(chip);
        // The dialog's constructor is given the service but no chip, so the current chip must be
        // set before it is built. The fixture keeps its own reference, which lets tests inspect
        // the very image that the dialog edits.
        setCurrentMcu(mcu);
        dialog = std::make_unique<EditOptionBytesDlg>(nullptr, &service);
    }
    // Null when the dialog could not build a tree, as after a broken external-storage file; the
    // helpers below need a model.
    QStandardItemModel* model() const { return dialog->treeModel(); }

    // The Name cell of the one row with this name under a register (or any).
    QStandardItem* row(const QString& name, const QString& parent = QString()) const
    {
        // The -1 asks for all hits and MatchRecursive goes down through groups, registers and
        // fields. A row is tested before its children, so when a register and its field share a
        // name, the register row comes first.
        const QModelIndexList hits = model()->match(model()->index(0, 0), Qt::DisplayRole, name, -1,
                                                    Qt::MatchExactly | Qt::MatchCaseSensitive | Qt::MatchRecursive);
        for (const QModelIndex& i : hits) {
            QStandardItem* item = model()->itemFromIndex(i);
            // Without a parent the first hit wins: "R_N" alone is the register row, while "R_N"
            // under "R_N" is the field inside it. Pass the parent whenever both exist and the
            // field is meant.
            if (parent.isEmpty() || (item->parent() && item->parent()->text() == parent))
                return item;
        }
        return nullptr;
    }
    QStandardItem* value(const QString& name, const QString& parent = QString()) const
    {
        QStandardItem* r = row(name, parent);
        // The value is column 1 of the same row, reached through the parent item. That works for
        // registers and fields; a group row at the top has no parent item, so do not ask for its
        // value here.
        return r ? r->parent()->child(r->row(), 1) : nullptr;
    }
    // A user edit: double click, then the new text or check state.
    void edit(const QString& name, const QString& input, const QString& parent = QString())
    {
        QStandardItem* cell = value(name, parent);
        // In a helper, ASSERT leaves the helper and not the test. The caller carries on, and its
        // later checks may fail as well when a name is wrong.
        ASSERT_NE(cell, nullptr) << name.toStdString();
        // "tick" and "clear" are reserved words for check boxes; other input is typed as text.
        // Setting a box to the state it already has changes nothing in a QStandardItem and so
        // raises no change signal, which means a case must really flip the box.
        if (input == QLatin1String("tick") || input == QLatin1String("clear")) {
            cell->setCheckState(input == QLatin1String("tick") ? Qt::Checked : Qt::Unchecked);
            return;
        }
        // The double click must precede the text change, as it does for a user. It reaches the
        // dialog while the cell still holds its old text, the text a refused edit has to show
        // again.
        dialog->OnlineTreeViewDoubleClick(cell->index());
        cell->setText(input);
    }
    quint32 fieldValue(const QString& reg, const QString& field) const
    {
        // Reads the decoded field from the register model and not the cell, so a test can tell a
        // value that was stored from one that is merely displayed.
        BitFieldItem f;
        mcu->registerInfo->getBitField(RegisterInfo::fieldKey(reg, field), f);
        return f.value;
    }
    // Reads the raw image by block base and byte offset. Together with fieldValue() it shows
    // whether the bytes and the decoded fields still agree after an edit.
    uchar imageByte(quint32 block, int offset) const { return mcu->optionBytes->value(block).data[offset]; }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(QString::fromLatin1(name)); }

    struct Request {
        QString kind;
        CommunicationParams params;
    };
    // Declared ahead of the dialog, which is given its address, so that it also outlives the
    // dialog when members are destroyed in reverse order.
    CommunicationService service;
    ScopedPrompts prompts{true};
    bool answer = true; // to every question
    std::shared_ptr<VexaMCU> mcu;
    std::unique_ptr<EditOptionBytesDlg> dialog;
    // Kept in the order sent and not emptied by open(); a test that opens several dialogs in a
    // loop has to clear it between rounds.
    std::vector<Request> requests;
};

// ---------------------------------------------------------------------------
// The tree

// Every row of the tree, depth-first, indented by level, with its value.
QStringList dump(QStandardItemModel* m)
{
    QStringList out;
    // A std::function and not auto, because the lambda calls itself by name. The depth gives two
    // spaces per level: group 0, register 1, field 2, hence "    SPC 0xA5" for a field.
    std::function<void(QStandardItem*, int)> walk = [&](QStandardItem* parent, int depth) {
        for (int r = 0; r < parent->rowCount(); ++r) {
            QStandardItem* name = parent->child(r, 0);
            QStandardItem* val = parent->child(r, 1);
            QString line = QString(depth * 2, QLatin1Char(' ')) + name->text();
            // child() returns null for a column that was never filled, so a row without a value
            // cell prints its name alone.
            if (val) {
                // The second test catches read-only boxes: they are not checkable but still carry
                // a check state. Without it they would print as plain text and lose their mark.
                if (val->isCheckable() || val->data(Qt::CheckStateRole).isValid())
                    line += val->checkState() == Qt::Checked ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
                else if (!val->text().isEmpty())
                    line += QLatin1Char(' ') + val->text();
            }
            out << line;
            walk(name, depth + 1);
        }
    };
    walk(m->invisibleRootItem(), 0);
    return out;
}

// One image and the tree expected from it. The rows are compared as a prefix, so an empty list
// proves nothing by itself and groupCount carries that case.
struct TreeCase {
    const char* label;
    int series;
    bool shipped;
    int externalStorage;
    QStringList rows; // a prefix of the dump
    int groupCount;
};

TEST_F(EditorTest, DecodedImageShowsTheExpectedRows)
{
    const TreeCase cases[] = {
        {"shipped series 4", 4, true, 0,
         {"0x1FFFF800 OptionBytes", "  SPC 0xA5", "    SPC 0xA5", "  SPC_N 0x5A", "    SPC_N 0x5A", "  USER 0xFF",
          "    WDG_SW [x]"},
         1},
        {"other type first, eFuse ascending, unread group left out", 21, false, 0,
         {"0x1FFF0000 Config", "  CONF 0xFF", "    CONF 0xFF", "0x40022040 OptionBytes", "  OPTR 0xFFFFFFFF",
          "    SPC 0xFF", "    BOR[3:0] 0x0F", "    nRST [x]"},
         5},
        {"series 46 shows option bytes only", 46, false, 0,
         {"0x1FFFF800 OptionBytes", "  USER 0xFF", "    WDG_SW [x]", "    LEVEL[2:0] 0x07"}, 1},
        {"series 21 with external storage shows nothing", 21, false, 1, {}, 0},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.label);
        QMap<quint32, QByteArray> patches;
        // A5 and 5A are bitwise complements, as are the FF 00 pairs after them, so the image is
        // consistent for a series that stores each byte next to its complement.
        if (c.shipped)
            patches.insert(0x1FFFF800u, QByteArray::fromHex("a55aff00ff00ff00ff00ff00ff00ff00"));
        open(makeChip(c.series, c.shipped ? kShipped : kFixtures, 0xFF, patches, c.externalStorage));
        const QStringList rows = dump(model());
        // Cuts the dump to the length of the expected list, so a case can check the start of a
        // long tree; the group count guards the rest against extra or lost groups.
        EXPECT_EQ(rows.mid(0, c.rows.size()), c.rows);
        EXPECT_EQ(model()->rowCount(), c.groupCount);
        EXPECT_EQ(model()->columnCount(), 3);
        EXPECT_EQ(model()->horizontalHeaderItem(2)->text(), QStringLiteral("Description"));
        dialog.reset();
    }
}

TEST_F(EditorTest, GroupOrderAndCellRights)
{
    // Fixture series 21 has the widest mix here: three block types, three eFuse blocks, read-only
    // registers and a complement register.
    open(makeChip(21, kFixtures));
    QStringList groups;
    for (int r = 0; r < model()->rowCount(); ++r)
        groups << model()->item(r, 0)->text();
    EXPECT_EQ(groups, QStringList({"0x1FFF0000 Config", "0x40022040 OptionBytes", "0x40022808 Efuse",
                                   "0x40022900 Efuse", "0x40022A00 Efuse"}));
    // Writable one-bit field: a box that can be toggled; read-only register: a box that cannot.
    EXPECT_TRUE(value("nRST")->isCheckable());
    // Rights show in two different item flags. A one-bit field is a box, locked by not being
    // checkable; a wider field is text, locked by not being editable. Each assertion has to ask
    // for the flag that fits the field's width.
    EXPECT_FALSE(value("RO_BIT")->isCheckable());
    EXPECT_FALSE(value("RO_WIDE[3:0]")->isEditable());
    // A complement register's wider field is read-only even when writable; its box follows access alone.
    EXPECT_FALSE(value("CR_WIDE[3:0]")->isEditable());
    EXPECT_TRUE(value("CR_BIT")->isCheckable());
    EXPECT_TRUE(value("BOR[3:0]")->isEditable());
    EXPECT_EQ(row("BOR[3:0]")->parent()->child(row("BOR[3:0]")->row(), 2)->toolTip(), QStringLiteral("BOR[3:0] field"));
    // eFuse buttons for a model with an eFuse region; no OTP or AES buttons here.
    EXPECT_FALSE(button("Btn_Load")->isHidden());
    EXPECT_FALSE(button("Btn_ApplyEfuse")->isHidden());
    EXPECT_TRUE(button("Btn_ApplyOTP")->isHidden());
    EXPECT_TRUE(button("Btn_ApplyAESIV")->isHidden());
}

TEST_F(EditorTest, SeriesButtons)
{
    open(makeChip(38, kFixtures));
    EXPECT_FALSE(button("Btn_ApplyOTP")->isHidden());
    EXPECT_TRUE(button("Btn_Load")->isHidden());
    // The OTP button takes over the eFuse button's place, so the two must not be shown together.
    EXPECT_EQ(button("Btn_ApplyOTP")->geometry(), button("Btn_ApplyEfuse")->geometry());
    dialog.reset();
    open(makeChip(24, kFixtures));
    EXPECT_FALSE(button("Btn_ApplyAESIV")->isHidden());
    EXPECT_TRUE(button("Btn_ApplyOTP")->isHidden());
}

// ---------------------------------------------------------------------------
// Edit rules

struct RuleCase {
    // The label goes into SCOPED_TRACE, so a failure names its case; keep the labels distinct.
    const char* label;
    int series;
    QMap<quint32, QByteArray> patches;
    QStringList before;  // edits made first ("field=input"), every question answered YES
    bool answer;         // the answer to the questions of the edit under test
    const char* field;
    const char* input;
    // Expected:
    const char* reg;
    // Compared with the decoded field after the edit, whether it was accepted or refused. For a
    // refusal this is therefore the old value, which proves that nothing was stored.
    quint32 fieldValue;
    const char* cellText;      // the edited cell's text afterwards; null: not checked
    const char* registerText;  // the register row's value; null: not checked
    QStringList messages;      // boxes shown by the edit under test
};

// The tests compare whole message texts, so a change of wording in the dialog has to be made here
// too. kFmc and kEfuse differ just in the area they name, which is how a case tells which of the
// two secure modes was asked about.
const char kFmc[] =
    "Be careful you are enabling secure access mode, make sure you have put a valid secure/non-secure code and set "
    "the FMC_SCR_AREA address correctly, otherwise you will lose your device, continue to operate?";
const char kEfuse[] =
    "Be careful you are enabling secure access mode, make sure you have put a valid secure/non-secure code and set "
    "the EFUSE_SCR_AREA address correctly, otherwise you will lose your device, continue to operate?";
const char kFp[] = "Enter the flash protection state, and it is irreversible, continue to operate?";
const char kDrp[] = "DRP is set, cannot modify the protection status of WP.";
const char kDieen[] = "When in DIEEN mode (DIEEN is already set), user should set the same WP and security setting in "
                      "CNVM bank and ECNVM backup bank, continue to operate?";

TEST_F(EditorTest, EditRules)
{
    // Byte 0 holds DRP in bit 0 and WDG_SW in bit 1, byte 1 is WPR0 and byte 2 its complement. 03
    // FF 00 thus means DRP set with the WP bits set; 01 FC 03 has the two lowest WP bits clear at
    // the moment the dialog opens.
    const QMap<quint32, QByteArray> drpSet{{0x1FFFF800u, QByteArray::fromHex("03ff00")}};  // DRP=1, WP bits set
    const QMap<quint32, QByteArray> drpWpClear{{0x1FFFF800u, QByteArray::fromHex("01fc03")}}; // DRP=1, WP bits 0
    // The bounds are 16-bit little-endian values at offsets 4 and 6: 02 00 05 00 is an area from 2
    // to 5. emptyArea swaps them to 5 and 2; a start above the end means there is no area, so no
    // secure-mode question is due.
    const QMap<quint32, QByteArray> area4k{{0x1FFFF800u, QByteArray::fromHex("00000000020005000000")}};
    const QMap<quint32, QByteArray> emptyArea{{0x1FFFF800u, QByteArray::fromHex("00000000050002000000")}};
    // The 4 KB area 2..0x20 and the 32 KB eFuse area 0..3: the eFuse bounds
    // are checked against the 32 KB area, as the chip's model does.
    const QMap<quint32, QByteArray> area45{{0x1FFFF800u, QByteArray::fromHex("0000000002002000")},
                                           {0x40022808u, QByteArray::fromHex("00000300")}};
    // Byte 0 sets DIEEN, byte 1 leaves the WP bits clear, so ticking one is a real change.
    const QMap<quint32, QByteArray> dieen{{0x1FFFF800u, QByteArray::fromHex("0100")}};
    // Accepted text stays as typed while refused text goes back to the old form: "3" stays "3",
    // but "0x1F" turns back into "0x0F". Register values show where a field lies: BOR at bits 8 to
    // 11 turns 0xFFFFFFFF into 0xFFFFF3FF. With the area 2 to 5, a new start of 3 fits and brings
    // the question, while 9 lies past the end and is stored without one.
    const RuleCase cases[] = {
        {"wider value refused", 21, {}, {}, true, "BOR[3:0]", "0x1F", "OPTR", 0xF, "0x0F", "0xFFFFFFFF",
         {"0x1F is wider than the field BOR[3:0] (4 bits, at most 0x0F); BOR[3:0] keeps its value."}},
        {"value stored in the register", 21, {}, {}, true, "BOR[3:0]", "3", "OPTR", 0x3, "3", "0xFFFFF3FF", {}},
        {"not a number refused", 21, {}, {}, true, "BOR[3:0]", "zz", "OPTR", 0xF, "0x0F", "0xFFFFFFFF",
         {"\"zz\" is not a hexadecimal number; BOR[3:0] keeps its value."}},
        {"empty text refused", 21, {}, {}, true, "SPC", " ", "OPTR", 0xFF, "0xFF", "0xFFFFFFFF",
         {"\" \" is not a hexadecimal number; SPC keeps its value."}},
        {"irreversible field, NO", 21, {}, {}, false, "FP_LEVEL[3:0]", "0x2", "EFUSE_FP_CTL", 0xF, "0x0F", "0xFF",
         {kFp}},
        {"irreversible field, YES", 21, {}, {}, true, "FP_LEVEL[3:0]", "0x2", "EFUSE_FP_CTL", 0x2, "0x2", "0x2F",
         {kFp}},
        {"irreversible box, NO", 21, {}, {}, false, "FP_EN", "clear", "EFUSE_FP_CTL", 1, nullptr, "0xFF", {kFp}},
        {"no question outside EFUSE_FP_CTL", 21, {}, {}, false, "nRST", "clear", "OPTR", 0, nullptr, "0xFFFFEFFF", {}},
        {"DRP: clearing a WP bit set at open refused", 7, drpSet, {}, true, "WP[0]", "clear", "WPR0", 1, nullptr,
         nullptr, {kDrp}},
        {"DRP: tick then clear allowed", 7, drpWpClear, {"WP[0]=tick"}, true, "WP[0]", "clear", "WPR0", 0, nullptr,
         "0xFC", {}},
        {"DRP: other registers free", 7, drpSet, {}, true, "WDG_SW", "clear", "USER", 0, nullptr, "0x01", {}},
        {"SCR_MDF with empty area: no question", 24, emptyArea, {}, false, "SCR_MDF", "tick", "SECURE", 1, nullptr,
         nullptr, {}},
        {"SCR_MDF with area set, NO", 24, area4k, {}, false, "SCR_MDF", "tick", "SECURE", 0, nullptr, "0x00",
         {kFmc}},
        {"SCR_EFUSE with area set, YES", 24, area4k, {}, true, "SCR_EFUSE", "tick", "SECURE", 1, nullptr, "0x02",
         {kEfuse}},
        {"4 KB bound with SCR_MDF requested and fitting, NO", 24, area4k, {"SCR_MDF=tick"}, false,
         "SCR_AREA_START[10:0]", "0x3", "SCR4K", 2, "0x0002", nullptr, {kFmc}},
        {"4 KB bound that does not fit: no question", 24, area4k, {"SCR_MDF=tick"}, false, "SCR_AREA_START[10:0]",
         "0x9", "SCR4K", 9, "0x9", nullptr, {}},
        {"4 KB bound with both requests asks twice", 24, area4k, {"SCR_MDF=tick", "SCR_EFUSE=tick"}, true,
         "SCR_AREA_END[10:0]", "0x6", "SCR4K", 6, "0x6", nullptr, {kEfuse, kFmc}},
        {"series 45 eFuse bound, NO", 45, area45, {"SCR_EFUSE=tick"}, false, "EFUSE_SCR_AREA_START[10:0]", "0x1",
         "ESCR", 0, "0x0000", nullptr, {kEfuse}},
        {"series 45 eFuse bound that does not fit", 45, area45, {"SCR_EFUSE=tick"}, false,
         "EFUSE_SCR_AREA_START[10:0]", "0x4", "ESCR", 4, "0x4", nullptr, {}},
        {"DIEEN warning, NO", 38, dieen, {}, false, "WP[0]", "tick", "WPR", 0, nullptr, "0x00", {kDieen}},
        {"DIEEN warning not for other fields", 38, dieen, {}, false, "OTHER", "tick", "WPR", 1, nullptr, "0x04", {}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Series 24, 38 and 45 start from zeros so that their request bits are off until a case
        // ticks them; a fill of FF would have the secure modes requested from the start. The
        // others start from all ones, which their expected register values assume.
        open(makeChip(c.series, kFixtures, c.series == 24 || c.series == 38 || c.series == 45 ? 0x00 : 0xFF,
                      c.patches));
        // The steps run while answer is true, restored at the end of the previous round, so their
        // questions are accepted. Names may hold brackets and colons but no equals sign, since the
        // text is split there.
        for (const QString& step : c.before)
            edit(step.section('=', 0, 0), step.section('=', 1));
        // Drops the questions raised by the preparing steps; only those of the edit under test may
        // be compared.
        prompts.messages.clear();
        answer = c.answer;
        edit(QString::fromLatin1(c.field), QString::fromLatin1(c.input));
        answer = true;
        EXPECT_EQ(prompts.texts(), c.messages);
        EXPECT_EQ(fieldValue(QString::fromLatin1(c.reg), QString::fromLatin1(c.field)), c.fieldValue);
        if (c.cellText) {
            EXPECT_EQ(value(QString::fromLatin1(c.field))->text(), QString::fromLatin1(c.cellText));
        }
        if (c.registerText) {
            QStandardItem* regRow = row(QString::fromLatin1(c.reg));
            EXPECT_EQ(regRow->parent()->child(regRow->row(), 1)->text(), QString::fromLatin1(c.registerText));
        }
        dialog.reset();
    }
}

TEST_F(EditorTest, RefusalLeavesImageAndBoxAlone)
{
    open(makeChip(21, kFixtures));
    // A copy of the map, taken before any edit. Qt containers share their data until one side
    // writes, so the dialog's changes do not reach this copy.
    const OPBMap before = *mcu->optionBytes;
    answer = false;
    edit("FP_EN", "clear");
    EXPECT_EQ(value("FP_EN")->checkState(), Qt::Checked);
    edit("BOR[3:0]", "0xZ1");
    EXPECT_EQ(value("BOR[3:0]")->text(), QStringLiteral("0x0F"));
    // Compares every block over its full buffer, so a stray write into another register would be
    // found as well as one into the edited field.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        EXPECT_EQ(memcmp(it->data, mcu->optionBytes->value(it.key()).data, kOptionBlockBytes), 0);
}

TEST_F(EditorTest, ComplementRegistersFollow)
{
    // With a fill of FF the complement registers start out wrong on purpose: R and R_N are both
    // FF. The first edit of R must therefore compute R_N afresh, 0xFE giving 0x01, and not just
    // flip the same bit.
    open(makeChip(21, kFixtures, 0xFF));
    edit("B0", "clear");  // R becomes 0xFE; R_N (complement "R") 0x01
    EXPECT_EQ(imageByte(0x40022040u, 4), 0xFE);
    EXPECT_EQ(imageByte(0x40022040u, 5), 0x01);
    EXPECT_EQ(value("R_N", "R_N")->text(), QStringLiteral("0x01"));
    EXPECT_EQ(value("R_N")->text(), QStringLiteral("0x01"));  // the register row
    edit("Q0", "clear");  // Q_N's complement text is "FFFF": left alone
    EXPECT_EQ(imageByte(0x40022040u, 6), 0xFE);
    EXPECT_EQ(imageByte(0x40022040u, 7), 0xFF);

    // The shipped series-4 description: SPC and its complement SPC_N.
    dialog.reset();
    open(makeChip(4, kShipped, 0xFF, {{0x1FFFF800u, QByteArray::fromHex("a55aff00ff00ff00ff00")}}));
    // The parent is needed because register and field are both called SPC. 0xBB is stored and its
    // complement 0x44 goes into the next byte.
    edit("SPC", "0xBB", "SPC");
    EXPECT_EQ(imageByte(0x1FFFF800u, 0), 0xBB);
    EXPECT_EQ(imageByte(0x1FFFF800u, 1), 0x44);
    edit("WP0[0]", "clear");
    EXPECT_EQ(imageByte(0x1FFFF800u, 8), 0xFE);
    EXPECT_EQ(imageByte(0x1FFFF800u, 9), 0x01);
}

TEST_F(EditorTest, DrpReTickWritesTheBitBack)
{
    open(makeChip(7, kFixtures, 0x00, {{0x1FFFF800u, QByteArray::fromHex("01ff00")}}));
    // The refused clear must be undone in three places: the box, the image byte and the decoded
    // field. The single prompt shows that putting the tick back does not count as a new edit and
    // ask again.
    edit("WP[1]", "clear");
    EXPECT_EQ(value("WP[1]")->checkState(), Qt::Checked);
    EXPECT_EQ(imageByte(0x1FFFF800u, 1), 0xFF);
    EXPECT_EQ(fieldValue("WPR0", "WP[1]"), 1u);
    EXPECT_EQ(prompts.texts(), QStringList({kDrp}));
}

TEST_F(EditorTest, DieenWarningSuppressedOnlyAfterYes)
{
    open(makeChip(38, kFixtures, 0x00, {{0x1FFFF800u, QByteArray::fromHex("01")}}));
    int asked = 0;
    bool tickBox = true;
    // Hides the fixture's member of the same name on purpose: the handler installed below captures
    // these locals and not the fixture's answer.
    bool answer = false;
    UiPrompts::setMessageHandler([&](const UiPrompts::Message& m) {
        ++asked;
        EXPECT_EQ(m.checkText, QStringLiteral("Don't show this message again"));
        // Messages without a check box may carry a null pointer here, so it is tested before the
        // write.
        if (m.checked)
            *m.checked = tickBox;
        return answer;
    });
    edit("WP[0]", "tick");  // NO with the box ticked: not suppressed
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(value("WP[0]")->checkState(), Qt::Unchecked);
    answer = true;
    // YES with the box ticked is what silences the warning. The next edit, of a different WP
    // field, must then go through without raising the count.
    edit("WP[0]", "tick");
    EXPECT_EQ(asked, 2);
    edit("WP_CNVM[0]", "tick");
    EXPECT_EQ(asked, 2);
    // Both ticks reached the image: WP[0] is bit 0 and WP_CNVM[0] bit 1 of this byte, 01 + 02 =
    // 03.
    EXPECT_EQ(imageByte(0x1FFFF800u, 1), 0x03);
}

// ---------------------------------------------------------------------------
// Apply

// A typed value wider than its field is refused with the field's name and
// width; the cell shows its old text and nothing reaches the image.
TEST_F(EditorTest, ValuesWiderThanTheirFieldAreRefused)
{
    struct Case {
        const char* field;
        const char* reg;
        const char* input;
        bool accepted;
        const char* message;  // when refused
    };
    // Pairs the largest accepted value with the first refused one: four bits take 0xF but not
    // 0x10, eight take 0xFF but not 0x100. The 32-bit EWORD is the width at which a limit computed
    // by shifting a 32-bit one by the width would be undefined.
    const Case cases[] = {
        {"BOR[3:0]", "OPTR", "0xF", true, nullptr},
        {"BOR[3:0]", "OPTR", "0x10", false, "0x10 is wider than the field BOR[3:0] (4 bits, at most 0x0F)"},
        {"BOR[3:0]", "OPTR", "1F", false, "1F is wider than the field BOR[3:0] (4 bits, at most 0x0F)"},
        {"SPC", "OPTR", "0xFF", true, nullptr},
        {"SPC", "OPTR", "0x100", false, "0x100 is wider than the field SPC (8 bits, at most 0xFF)"},
        {"SPC", "OPTR", "0x00A5", true, nullptr},  // leading zeros are no width
        {"EWORD", "EWORD", "0xFFFFFFFF", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
        // Starts from zeros, so the old value of each field is 0 and any part of a refused value
        // that was written, such as its low bits, would show.
        open(makeChip(21, kFixtures, 0x00));
        const OPBMap before = *mcu->optionBytes;
        const QString field = QString::fromLatin1(c.field);
        const QString reg = QString::fromLatin1(c.reg);
        // Read before the edit, because a refusal must bring back exactly this text, its digits
        // and prefix included.
        const QString oldText = value(field, reg)->text();
        prompts.messages.clear();
        edit(field, QString::fromLatin1(c.input), reg);
        if (c.accepted) {
            EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
            // toUInt with base 16 accepts the text with or without the 0x prefix, so the expected
            // value comes from the same string that was typed.
            EXPECT_EQ(fieldValue(QString::fromLatin1(c.reg), QString::fromLatin1(c.field)),
                      QString::fromLatin1(c.input).toUInt(nullptr, 16));
        } else {
            // An ASSERT, since the next line indexes the list and an empty one must end the test
            // first.
            ASSERT_EQ(prompts.messages.size(), 1u);
            EXPECT_TRUE(prompts.messages[0].text.startsWith(QString::fromLatin1(c.message)))
                << prompts.messages[0].text.toStdString();
            EXPECT_EQ(value(field, reg)->text(), oldText);
            EXPECT_EQ(fieldValue(QString::fromLatin1(c.reg), QString::fromLatin1(c.field)), 0u);
            for (auto it = before.constBegin(); it != before.constEnd(); ++it)
                EXPECT_EQ(memcmp(it->data, mcu->optionBytes->value(it.key()).data, sizeof it->data), 0);
        }
        dialog.reset();
    }
}

// One click on an apply button: the state before it, the answer given to its questions, and the
// requests and question count it must lead to. An empty sent list means that the click must send
// nothing.
struct ApplyCase {
    const char* label;
    int series;
    QMap<quint32, QByteArray> patches;
    QStringList before;
    bool answer;
    const char* button;
    QList<QPair<int, int>> sent; // (ApplyRange, IfDisconnect) per request
    int questions;
};

TEST_F(EditorTest, ApplyProducesTheExactRequest)
{
    const QMap<quint32, QByteArray> area4k{{0x1FFFF800u, QByteArray::fromHex("00000000020005000000")}};
    // 0x0C is bits 2 and 3, so both secure-area flags are already on in the image; FW_UPDATE is
    // ticked by the cases that need it.
    const QMap<quint32, QByteArray> fwScr{{0x1FFFF800u, QByteArray::fromHex("0C")}};  // SCR, CNVM_SCR_EN
    // The first number of a pair follows the button: 1 option bytes, 2 eFuse, 3 OTP. The second is
    // 1 where the user agreed to a step that cuts the connection. NO does not mean the same
    // everywhere: for the secure mode of series 24 and for FW_UPDATE it cancels the apply, but for
    // the series 38 secure area it still sends, with 0.
    const ApplyCase cases[] = {
        {"plain option bytes", 46, {}, {}, true, "Btn_Apply", {{1, 0}}, 0},
        {"eFuse, after the one-way question", 21, {}, {}, true, "Btn_ApplyEfuse", {{2, 0}}, 1},
        {"eFuse, NO to the one-way question", 21, {}, {}, false, "Btn_ApplyEfuse", {}, 1},
        {"secure mode, YES", 24, area4k, {"SCR_MDF=tick"}, true, "Btn_Apply", {{1, 1}}, 1},
        {"secure mode, NO", 24, area4k, {"SCR_MDF=tick"}, false, "Btn_Apply", {}, 1},
        {"secure mode not requested", 24, area4k, {}, false, "Btn_Apply", {{1, 0}}, 0},
        {"eFuse secure mode, YES", 45, area4k, {"SCR_EFUSE=tick"}, true, "Btn_ApplyEfuse", {{2, 1}}, 2},
        // Series 38: both answers make one request; a second one would
        // reach a chip the first has sent away.
        {"FW_UPDATE and secure area, YES twice", 38, fwScr, {"FW_UPDATE=tick"}, true, "Btn_Apply", {{1, 1}}, 2},
        {"FW_UPDATE, NO sends nothing", 38, fwScr, {"FW_UPDATE=tick"}, false, "Btn_Apply", {}, 1},
        {"secure area only, NO", 38, fwScr, {}, false, "Btn_Apply", {{1, 0}}, 1},
        {"series 38 without requests", 38, {}, {}, false, "Btn_Apply", {{1, 0}}, 0},
        {"OTP with a secure area, YES", 38, fwScr, {}, true, "Btn_ApplyOTP", {{3, 1}}, 1},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The request list outlives the dialog of the previous round, so each case has to start it
        // empty.
        requests.clear();
        open(makeChip(c.series, kFixtures, 0x00, c.patches));
        for (const QString& step : c.before)
            edit(step.section('=', 0, 0), step.section('=', 1));
        prompts.messages.clear();
        answer = c.answer;
        button(c.button)->click();
        answer = true;
        EXPECT_EQ(int(prompts.messages.size()), c.questions);
        QList<QPair<int, int>> sent;
        for (const Request& r : requests) {
            EXPECT_EQ(r.kind, QStringLiteral("apply"));
            // The request carries a pointer to the chip's own image and not a copy. That is why
            // the image must stay unchanged until the answer arrives. The typed null default also
            // selects the type getValue() reads.
            EXPECT_EQ(r.params.getValue(QString::fromLatin1(ParamKey::OptionBytesMap), static_cast<OPBMap*>(nullptr)),
                      mcu->optionBytes.get());
            EXPECT_EQ(r.params.params.size(), 3);
            // The default of -1 is no value used in the table, so a parameter left out of the
            // request shows up as a mismatch and not as a plausible 0.
            sent << qMakePair(r.params.getValue(QString::fromLatin1(ParamKey::ApplyRange), -1),
                              r.params.getValue(QString::fromLatin1(ParamKey::IfDisconnect), -1));
        }
        EXPECT_EQ(sent, c.sent);
        // Nothing answers in this test, so each request sent is still pending when it is counted.
        EXPECT_EQ(dialog->pendingApplies(), c.sent.size());
        dialog.reset();
    }
}

// A Bittern chip (series 4) whose option block holds this security code,
// taken as a read from the chip takes it.
std::shared_ptr<VexaMCU> bitternWithCode(uchar spc)
{
    const QByteArray block = QByteArray::fromHex("A55AFF00FF00FF00FF00FF00FF00FF00");
    QByteArray patched = block;
    patched[0] = char(spc);
    // The complement is computed as an int and cut back to one byte: 0x00 gives 0xFF and 0xA5
    // gives 0x5A. Keeping the pair consistent makes the image look like one read from a real chip.
    patched[1] = char(~spc);
    std::shared_ptr<VexaMCU> mcu = makeChip(4, kShipped, 0xFF, {{0x1FFFF800u, patched}});
    const QMap<QString, BitFieldItem> fields = mcu->registerInfo->bitFields();
    // Stores a copy of the decoded field as the level read from the chip. Later edits change the
    // image and the register model but not this copy, which is what makes old and new comparable.
    for (const BitFieldItem& f : fields)
        if (f.name == QLatin1String("SPC"))
            mcu->securityField = f;
    // 0xA5 is the unprotected code here; any other value counts as protected.
    mcu->readProtected = spc != 0xA5 ? 1 : 0;
    return mcu;
}

// An apply that changes the read-protection level says what follows and goes
// out only on YES; any other apply asks nothing.
TEST_F(EditorTest, ApplyThatChangesReadProtectionAsksFirst)
{
    struct Case {
        const char* label;
        uchar onChip;        // the security code read from the chip
        const char* edit;    // typed into SPC; null: left alone
        bool answer;
        int questions;
        const char* says;    // in the question
        int requests;
    };
    // What counts is whether the level differs from the one read, not whether the field was
    // touched: typing 0xA5 over 0xA5 asks nothing and still sends. The two directions have their
    // own warnings, so each row looks for words of its own.
    const Case cases[] = {
        {"protect, NO", 0xA5, "0x00", false, 1, "erases the whole flash", 0},
        {"protect, YES", 0xA5, "0x00", true, 1, "flash can no longer be read", 1},
        {"unprotect, NO", 0x00, "0xA5", false, 1, "erase its whole flash", 0},
        {"level unchanged", 0xA5, nullptr, true, 0, nullptr, 1},
        {"same value typed", 0xA5, "0xA5", true, 0, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        requests.clear();
        open(bitternWithCode(c.onChip));
        if (c.edit)
            edit(QStringLiteral("SPC"), QString::fromLatin1(c.edit), QStringLiteral("SPC"));
        // Clears what the edit itself may have shown, so the count covers the click alone.
        prompts.messages.clear();
        answer = c.answer;
        button("Btn_Apply")->click();
        answer = true;
        ASSERT_EQ(int(prompts.messages.size()), c.questions) << prompts.texts().join('|').toStdString();
        if (c.says) {
            EXPECT_EQ(prompts.messages[0].kind, UiPrompts::MessageKind::Question);
            EXPECT_TRUE(prompts.messages[0].text.contains(QLatin1String("read-protection level changes from 0x")));
            EXPECT_TRUE(prompts.messages[0].text.contains(QLatin1String(c.says))) << prompts.texts().join('|').toStdString();
        }
        EXPECT_EQ(int(requests.size()), c.requests);
        // Typing a new code must leave the level that was read alone, or a second apply would
        // compare the new value with itself and ask nothing.
        EXPECT_EQ(mcu->securityField.value, uint(c.onChip)) << "the chip's level is what was read";
        dialog.reset();
    }
}

TEST_F(EditorTest, AesIvRequestHoldsTheImageOnly)
{
    open(makeChip(24, kFixtures));
    button("Btn_ApplyAESIV")->click();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, QStringLiteral("aesiv"));
    // Compares the whole key list, so an apply range or disconnect flag added by mistake fails
    // here, unlike an ordinary apply, which carries three parameters.
    EXPECT_EQ(requests[0].params.params.keys(), QStringList({QString::fromLatin1(ParamKey::OptionBytesMap)}));
}

// Series 38 sends one request; its verdict (with the cause on the lines
// below) closes the dialog, and a "Device Init Failed" after it changes nothing.
TEST_F(EditorTest, OneRequestItsVerdictWithItsCauseCloses)
{
    // 0x0C turns on the secure-area flags, so the click raises a question; the fixture's default
    // YES accepts it and one request goes out.
    open(makeChip(38, kFixtures, 0x00, {{0x1FFFF800u, QByteArray::fromHex("0C")}}));
    dialog->show();
    button("Btn_Apply")->click();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(dialog->treeView()->isEnabled());  // no edits while the image is in use
    prompts.messages.clear();
    // The verdict spans two lines: the fixed message, then the cause. It must still be taken for
    // the final result with the cause attached, and be shown in full.
    const QString verdict = QString::fromLatin1(Msg::OptionBytesSetFailed) +
                            QStringLiteral("\nThe chip did not keep the byte at 0x1FFFF800: 0x04 was written, 0x00 "
                                           "read back.");
    // Plays the part of the worker by reporting a failed apply. A failure closes the dialog just
    // as a success does, after its text was shown once.
    emit service.emitOperationCompleteToUI(Task::ApplyOptionBytes, 0, false, verdict, CommunicationParams());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(prompts.texts(), QStringList({verdict}));
}

// A request whose answer never comes does not hold the modal dialog: the
// title bar's close button and Escape offer to leave without waiting.
TEST_F(EditorTest, PendingRequestTheDialogCanStillBeLeft)
{
    // Both ways out must behave alike; each is tried with NO and then with YES on the same dialog.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "close button");
        requests.clear();
        // Series 46 applies without a question, so the only prompts counted below come from the
        // attempts to leave.
        open(makeChip(46, kFixtures));
        dialog->show();
        button("Btn_Apply")->click();
        ASSERT_EQ(dialog->pendingApplies(), 1);
        EXPECT_TRUE(button("btnMenu_Close")->isEnabled());
        EXPECT_FALSE(button("Btn_Cancle")->isEnabled()) << "no read on the GUI thread while the worker writes";
        prompts.messages.clear();
        answer = false;
        escape ? dialog->reject() : button("btnMenu_Close")->click();
        EXPECT_TRUE(dialog->isVisible()) << "NO keeps waiting";
        answer = true;
        escape ? dialog->reject() : button("btnMenu_Close")->click();
        EXPECT_FALSE(dialog->isVisible());
        // Leaving early counts as rejected even though the user had pressed Apply, since the
        // outcome is not known.
        EXPECT_EQ(dialog->result(), int(QDialog::Rejected));
        ASSERT_EQ(prompts.messages.size(), 2u);
        EXPECT_TRUE(prompts.messages[0].text.contains(QLatin1String("has not answered"))) << prompts.texts().join('|').toStdString();
        EXPECT_EQ(requests.size(), 1u) << "leaving sends nothing";
        // A late answer finds the dialog no longer listening.
        emit service.emitOperationCompleteToUI(Task::ApplyOptionBytes, 0, true,
                                               QString::fromLatin1(Msg::OptionBytesSetOk), CommunicationParams());
        EXPECT_EQ(prompts.messages.size(), 2u);
        dialog.reset();
    }
}

TEST_F(EditorTest, OneApplyShowsItsMessageAndCloses)
{
    open(makeChip(46, kFixtures));
    dialog->show();
    button("Btn_Apply")->click();
    emit service.emitOperationCompleteToUI(Task::ApplyOptionBytes, 0, true, QString::fromLatin1(Msg::OptionBytesSetOk),
                                           CommunicationParams());
    EXPECT_FALSE(dialog->isVisible());
    // The result is Accepted after a successful apply, in contrast to leaving while a request is
    // pending.
    EXPECT_EQ(dialog->result(), int(QDialog::Accepted));
    EXPECT_EQ(prompts.texts(), QStringList({QString::fromLatin1(Msg::OptionBytesSetOk)}));
}

TEST_F(EditorTest, CloseButtonWaitsForTheReRead)
{
    open(makeChip(46, kFixtures));
    dialog->show();
    // With no apply pending, closing first asks for the option bytes to be read again, so edits
    // that were never applied do not stay in the image. The dialog remains open until that read
    // reports back.
    button("btnMenu_Close")->click();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, QStringLiteral("read"));
    EXPECT_EQ(requests[0].params.getValue(QString::fromLatin1(ParamKey::DialogName), QString()),
              QStringLiteral("OPB"));
    EXPECT_TRUE(dialog->isVisible());
    emit service.emitOperationCompleteToUI(Task::GetOptionBytes, 0, true, QStringLiteral("x"), CommunicationParams());
    EXPECT_FALSE(dialog->isVisible());
    // The text that comes with the read is not shown; a re-read that went well closes the dialog
    // silently.
    EXPECT_TRUE(prompts.messages.empty());
}

// ---------------------------------------------------------------------------
// Efuse file

TEST_F(EditorTest, EfuseSaveAndLoadRoundTripAndShortFilesRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The three eFuse blocks hold 8, 12 and 4 bytes, 24 in all. Their values do not overlap, so a
    // block written in the wrong order or cut short changes the file visibly.
    QMap<quint32, QByteArray> patches;
    patches.insert(0x40022808u, QByteArray::fromHex("0102030405060708"));
    patches.insert(0x40022900u, QByteArray::fromHex("1112131415161718191a1b1c"));
    patches.insert(0x40022A00u, QByteArray::fromHex("21222324"));
    open(makeChip(21, kFixtures, 0xFF, patches));
    const QString path = dir.filePath("efuse.bin");
    // Supplies the path that the file dialog would have returned; it must be set before the click
    // that asks for it.
    prompts.files = QStringList{path};
    button("Btn_Save")->click();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // The file is the blocks joined in ascending address order, with no header and no padding
    // between them.
    EXPECT_EQ(bytes, patches[0x40022808u] + patches[0x40022900u] + patches[0x40022A00u]);
    EXPECT_EQ(prompts.texts().last(), QStringLiteral("Save Bin file Succeed!"));

    // A changed file loads back block by block.
    QByteArray changed = bytes;
    // The offsets pick the seams: 0 is the first byte of the first block, 8 the first of the
    // second, and 23 the last of the third (8 + 12 + 3). A load that split the file wrongly would
    // put one of them elsewhere.
    changed[0] = char(0x5A);
    changed[8] = char(0x77);
    changed[23] = char(0x99);
    const QString changedPath = dir.filePath("changed.bin");
    QFile out(changedPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(changed);
    // Closing flushes the buffered bytes; before that, the dialog could find a short or empty
    // file.
    out.close();
    prompts.files = QStringList{changedPath};
    button("Btn_Load")->click();
    EXPECT_EQ(prompts.texts().last(), QStringLiteral("Load Bin file Succeed!"));
    EXPECT_EQ(imageByte(0x40022808u, 0), 0x5A);
    EXPECT_EQ(imageByte(0x40022900u, 0), 0x77);
    EXPECT_EQ(imageByte(0x40022A00u, 3), 0x99);
    // The tree must show the loaded data as well. EWORD is the last four bytes of the second
    // block, 19 1A 1B 1C, read as little-endian, giving 0x1C1B1A19.
    EXPECT_EQ(value("EDATA")->text(), QStringLiteral("0x21"));
    EXPECT_EQ(value("EWORD")->text(), QStringLiteral("0x1C1B1A19"));

    // A file far larger than the Efuse blocks: said to be too large.
    const QString hugePath = dir.filePath("huge.bin");
    {
        QFile h(hugePath);
        // resize() gives the file its length without writing two megabytes. The scope around it
        // closes the file before the dialog opens it.
        ASSERT_TRUE(h.open(QIODevice::WriteOnly) && h.resize(2 * 1024 * 1024));
    }
    prompts.files = QStringList{hugePath};
    button("Btn_Load")->click();
    EXPECT_TRUE(prompts.texts().last().contains("is too large for the Efuse blocks (24 bytes)"))
        << prompts.texts().last().toStdString();
    // Still the 0x5A of the earlier load: a refused file must not touch the image.
    EXPECT_EQ(imageByte(0x40022808u, 0), 0x5A);

    // One byte short: nothing loaded.
    const QString shortPath = dir.filePath("short.bin");
    QFile s(shortPath);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    // Zeros differ from the bytes now in the image, so even a partial load would be seen at offset
    // 0.
    s.write(QByteArray(23, '\0'));
    s.close();
    prompts.files = QStringList{shortPath};
    button("Btn_Load")->click();
    EXPECT_EQ(prompts.texts().last(),
              QStringLiteral("The file holds 23 bytes; the Efuse data needs 24. Nothing was loaded."));
    EXPECT_EQ(imageByte(0x40022808u, 0), 0x5A);
}

// ---------------------------------------------------------------------------
// External storage

struct StorageCase {
    // Also the name of the file written for the case, so labels must be unique and valid as file
    // names.
    const char* label;
    const char* xml; // null: no file
    bool ok;
    QStringList names;
    const char* current;
};

TEST(ExternalStorageFile, Reading)
{
    // Num caps how many models are read and may exceed the number present; zero, absent or
    // unreadable it yields no models, which still counts as a successful read. Names come out
    // sorted because they are map keys, while the current one follows file order: "b" before "a"
    // gives "b". An empty name is kept as a model but is passed over as the current one.
    const StorageCase cases[] = {
        {"no file", nullptr, false, {}, ""},
        {"not XML", "<a><b></a>", false, {}, ""},
        {"no root element", "<?xml version=\"1.0\"?>", false, {}, ""},
        {"Num 0", "<R Num=\"0\"><M Model=\"x\"/></R>", true, {}, ""},
        {"no Num", "<R><M Model=\"x\"/></R>", true, {}, ""},
        {"Num not a number", "<R Num=\"two\"><M Model=\"x\"/></R>", true, {}, ""},
        {"Num 2 of 3", "<R Num=\"2\"><M Model=\"b\"/><M Model=\"a\"/><M Model=\"c\"/></R>", true, {"a", "b"}, "b"},
        {"Num past the models", "<R Num=\"50\"><M Model=\"b\"/><M Model=\"a\"/></R>", true, {"a", "b"}, "b"},
        {"empty name first", "<R Num=\"2\"><M/><M Model=\"z\"/></R>", true, {"", "z"}, "z"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = dir.filePath(QString::fromLatin1(c.label) + ".xml");
        if (c.xml) {
            // Scoped to this block, so the file is closed and complete before the loader opens it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.xml);
        }
        OptionEdit::StorageModels models;
        QString error;
        EXPECT_EQ(OptionEdit::loadStorageModels(path, &models, &error), c.ok);
        EXPECT_EQ(QStringList(models.models.keys()), c.names);
        EXPECT_EQ(models.current, QString::fromLatin1(c.current));
    }
}

TEST(ExternalStorageFile, LaterDuplicatesReplaceEarlierOnes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("m.xml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The second model m replaces the first as a whole, so the entry a is gone. Inside it the
    // second b replaces the first, and its absent Value attribute reads as an empty string: one
    // entry b with the pair H and nothing.
    f.write("<R Num=\"2\"><M Model=\"m\"><a Field=\"F\" Value=\"1\"/></M>"
            "<M Model=\"m\"><b Field=\"G\" Value=\"2\"/><b Field=\"H\"/></M></R>");
    f.close();
    OptionEdit::StorageModels models;
    // The error pointer is optional; null is passed where the text is of no interest.
    ASSERT_TRUE(OptionEdit::loadStorageModels(f.fileName(), &models, nullptr));
    ASSERT_EQ(models.models.size(), 1);
    const OptionEdit::StorageEntries e = models.models.value("m");
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(e.value("b"), qMakePair(QStringLiteral("H"), QString()));
}

TEST(ExternalStorageFile, ShippedFileReads)
{
    OptionEdit::StorageModels models;
    ASSERT_TRUE(OptionEdit::loadStorageModels(kShipped + "/OptionBytesXML/ExternalStorage.xml", &models, nullptr));
    // Tied to the contents of the shipped file, so this number has to change when a model is added
    // to it or removed.
    EXPECT_EQ(models.models.size(), 3);
    EXPECT_FALSE(models.current.isEmpty());
}

TEST_F(EditorTest, InitAppliesEntriesInKeyOrderAndStops)
{
    struct Case {
        const char* model;
        quint32 x;
        QStringList messages;
    };
    // Entries run in key order, and the run ends at the first one that does not name exactly one
    // field. What was written before the stop remains: "Twice" keeps its 0x2.
    const Case cases[] = {
        {"Ordered", 0x7, {}},
        {"Twice", 0x2, {}},       // DUP is in two registers: stops there
        {"Nothing", 0x0, {}},     // first entry matches nothing
        {"NotANumber", 0x0, {"\"zz\" is not a hexadecimal number; X[3:0] keeps its value."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The last argument turns external storage on, which brings up the model list and the Init
        // button, while plain Apply starts out disabled.
        open(makeChip(24, kFixtures, 0x00, {}, 1));
        auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("CBox_Model"));
        EXPECT_FALSE(combo->isHidden());
        EXPECT_FALSE(button("Btn_Apply")->isEnabled());
        EXPECT_EQ(combo->count(), 4);
        // "Ordered" is not the first name alphabetically, so this also shows that the preselected
        // model does not come from the sorted list.
        EXPECT_EQ(combo->currentText(), QStringLiteral("Ordered"));
        combo->setCurrentText(QString::fromLatin1(c.model));
        prompts.messages.clear();
        button("Btn_Init")->click();
        EXPECT_EQ(fieldValue("MISC", "X[3:0]"), c.x);
        // X is the low four bits of byte 12; the mask leaves out the neighbours, which other
        // entries may set.
        EXPECT_EQ(imageByte(0x1FFFF800u, 12) & 0x0F, int(c.x));
        EXPECT_EQ(prompts.texts(), c.messages);
        dialog.reset();
    }
}

TEST_F(EditorTest, BadStorageFileShowsFormatError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("OptionBytesXML")));
    // The register description is copied unchanged into the temporary root, so the storage file is
    // the one thing wrong there.
    QFile::copy(kFixtures + "/OptionBytesXML/VexaJackdaw.xml", dir.filePath("OptionBytesXML/VexaJackdaw.xml"));
    QFile bad(dir.filePath("OptionBytesXML/ExternalStorage.xml"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // Neither element is closed, so this is malformed XML and not just an empty list of models.
    bad.write("<R Num=\"1\"><M Model=\"x\">");
    bad.close();
    // Installed before the dialog is opened, because the error is logged while the dialog is being
    // built.
    LogSink log;
    open(makeChip(46, dir.path(), 0xFF, {}, 1));
    EXPECT_EQ(prompts.texts(), QStringList({"ExternalStorage XML format error"}));
    EXPECT_TRUE(log.waitForLine(QStringLiteral("External-storage models"))) << log.lines.join('|').toStdString();
    // No tree exists after the error, yet the dialog was built and must be able to close by the
    // usual path below.
    EXPECT_EQ(model(), nullptr);
    // Its close button still ends it once the re-read completes.
    dialog->show();
    button("btnMenu_Close")->click();
    ASSERT_EQ(requests.size(), 1u);
    emit service.emitOperationCompleteToUI(Task::GetOptionBytes, 0, true, QStringLiteral("x"), CommunicationParams());
    EXPECT_FALSE(dialog->isVisible());
}

TEST(OptionEditText, HexAndComplementNames)
{
    struct Hex {
        const char* text;
        bool ok;
        quint32 value;
    };
    // The accepted forms allow either letter case, an optional prefix and spaces around the
    // number. The refused ones include a value of 33 bits, a bare prefix, a sign and a space
    // between digits.
    const Hex hex[] = {{"0x1F", true, 0x1F}, {"1f", true, 0x1F}, {" 0XfF ", true, 0xFF}, {"FFFFFFFF", true, 0xFFFFFFFF},
                       {"100000000", false, 0}, {"zz", false, 0}, {"", false, 0}, {"0x", false, 0},
                       {"-1", false, 0}, {"1 2", false, 0}};
    for (const Hex& h : hex) {
        // Reset for each case, since a failed parse is expected to leave 0 here and a value from
        // the row before would hide an error.
        quint32 v = 0;
        EXPECT_EQ(OptionEdit::parseHex(QString::fromLatin1(h.text), &v), h.ok) << h.text;
        EXPECT_EQ(v, h.value) << h.text;
    }
    // The suffix goes in front of the bit range, not at the end, so that the name matches a field
    // of the complement register.
    EXPECT_EQ(OptionEdit::complementName("A[7:0]"), QStringLiteral("A_N[7:0]"));
    EXPECT_EQ(OptionEdit::complementName("B"), QStringLiteral("B_N"));
}

} // namespace

#include "test_optionbytes_dlg.moc"
