/*
 * Shows the chip's OTP blocks as a tree of fields and value rows, and turns the user's changes
 * into one-time programming requests. Construction builds the form first, then fills the tree from
 * the chip's register description and the OTP data held with it. Cell edits and lock ticks gather
 * in maps keyed by area text or lock address, and leave the dialog when Apply packs them into a
 * request. The Download box is a separate path that sends a BIN file's path, start address and
 * byte count. Both paths ask for confirmation before data is written and learn the outcome from
 * the service's completion signal.
 */
#include "ui/editors/EditOTPBytesDlg.h"

#include "chip/VexaMCU.h"
#include "operations/CommunicationParams.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "platform/Log.h"
#include "ui/DialogTitleBar.h"
#include "ui/UiPrompts.h"

#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Shared by Apply and Download; each appends the exact ranges to be written, so the user confirms
// concrete addresses and not just the warning.
const char kOneTimeQuestion[] =
    "OTP data can be programmed only once and can never be erased or modified.\n"
    "Writing configuration bits such as boot lock or debug disable may make the chip unreachable by the programmer.\n"
    "Continue to operate?";


// Eight upper-case digits, zero-padded and without a prefix: 0x1F00 gives "00001F00". The fixed
// width matters in the tree, where blockBaseOf cuts the address back out by position.
QString hex8(quint32 v) { return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); }

// The object name is functional: connectSlotsByName pairs it with a slot called on_<name>_clicked,
// so renaming a button here without its slot leaves the button dead.
QPushButton* boldButton(const QString& text, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
    return b;
}

} // namespace

EditOTPBytesDlg::EditOTPBytesDlg(QWidget* parent, CommunicationService* service)
    : Dlg_Abstract(parent), m_service(service)
{
    // The form comes first because the lines below use m_jumpToRun and m_tree.
    buildForm();
    centreOnScreen();
    setWindowFlags(Qt::WindowFlags(0xE800));
    const auto mcu = currentMcu();
    // Must be set before initTree, since addValueRows reads the series to decide which rows can be
    // edited. Without a chip it is 0 and the tree stays empty.
    m_series = mcu ? mcu->params.series : 0;
    // For other series the box is hidden and stays unticked, so Download never adds the jump flag
    // for them.
    m_jumpToRun->setVisible(m_series == 39);
    m_rowWidth = 0;
    if (QLabel* title = findChild<QLabel*>(QStringLiteral("lab_Title")))
        title->installEventFilter(this);
    initTree();
    // Without a service the dialog still shows the tree and takes edits, but Apply and Download
    // send nothing.
    if (m_service)
        connect(m_service, &CommunicationService::emitOperationCompleteToUI, this,
                &EditOTPBytesDlg::On0perationComplete);
}

EditOTPBytesDlg::~EditOTPBytesDlg()
{
    // The model is a child of m_tree, but deleting it here is not a double delete: a QObject
    // leaves its parent when destroyed, and the tree is itself destroyed later, with the dialog's
    // other children.
    delete m_model;
}

void EditOTPBytesDlg::buildForm()
{
    setObjectName(QStringLiteral("EditOTPBytesDlg"));
    setWindowTitle(QStringLiteral("EditOTPBytesDlg"));
    setFixedSize(633, 688);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 5);
    layout->setSpacing(6);
    DialogTitleBar::build(this, layout, tr("OTP"), true);

    auto* box = new QGroupBox(tr("Download"), this);
    box->setObjectName(QStringLiteral("groupBox_OTPDownload"));
    auto* grid = new QGridLayout(box);
    auto* pathLabel = new QLabel(tr("File Path"), box);
    pathLabel->setObjectName(QStringLiteral("label_10"));
    m_filePathEdit = new QLineEdit(box);
    m_filePathEdit->setObjectName(QStringLiteral("Edit_OTPFilPath"));
    auto* addressLabel = new QLabel(tr("Start Address 0x"), box);
    addressLabel->setObjectName(QStringLiteral("label_11"));
    m_startAddressEdit = new QLineEdit(box);
    m_startAddressEdit->setObjectName(QStringLiteral("Edit_OPTStartAddr"));
    m_startAddressEdit->setClearButtonEnabled(false);
    m_verify = new QCheckBox(tr("Verify after download"), box);
    m_verify->setObjectName(QStringLiteral("CheckBox_Verify"));
    m_jumpToRun = new QCheckBox(tr("Jump to run the App program"), box);
    m_jumpToRun->setObjectName(QStringLiteral("CheckBox_JumpToRun"));
    grid->addWidget(pathLabel, 0, 0);
    grid->addWidget(m_filePathEdit, 0, 1, 1, 3);
    grid->addWidget(boldButton(tr("Browse"), "Btn_OTPDownloadBrowse", box), 0, 4);
    grid->addWidget(addressLabel, 1, 0);
    grid->addWidget(m_startAddressEdit, 1, 1);
    grid->addWidget(m_verify, 1, 2);
    grid->addWidget(m_jumpToRun, 1, 3);
    grid->addWidget(boldButton(tr("Download"), "pushButton_Download", box), 2, 4);
    auto* boxRow = new QHBoxLayout;
    boxRow->setContentsMargins(10, 0, 10, 0);
    boxRow->addWidget(box);
    layout->addLayout(boxRow);

    auto* treeButtons = new QHBoxLayout;
    treeButtons->setContentsMargins(10, 0, 10, 0);
    auto* collapse = new QPushButton(tr("Collapse All"), this);
    collapse->setObjectName(QStringLiteral("BtnCollapseALL"));
    auto* expand = new QPushButton(tr("Expand All"), this);
    expand->setObjectName(QStringLiteral("BtnExpandALL"));
    treeButtons->addWidget(collapse);
    treeButtons->addWidget(expand);
    treeButtons->addStretch();
    layout->addLayout(treeButtons);
    // These two slots are connected by hand because their names do not follow the
    // on_<name>_clicked pattern that connectSlotsByName looks for.
    connect(collapse, &QPushButton::clicked, this, &EditOTPBytesDlg::OnBtnCollapseALLClicked);
    connect(expand, &QPushButton::clicked, this, &EditOTPBytesDlg::OnBtnExpandALLClicked);

    m_tree = new QTreeView(this);
    m_tree->setObjectName(QStringLiteral("treeView"));
    m_tree->setStyleSheet(QStringLiteral("QTreeView {alternate-background-color: rgb(233, 243, 250)}\n"
                                         "QTreeView::item{height:30px;}\nQTreeView{font-size : 12px}\n"));
    auto* treeRow = new QHBoxLayout;
    treeRow->setContentsMargins(10, 0, 10, 0);
    treeRow->addWidget(m_tree);
    layout->addLayout(treeRow, 1);

    auto* applyRow = new QHBoxLayout;
    applyRow->setContentsMargins(10, 0, 10, 0);
    applyRow->addStretch();
    applyRow->addWidget(boldButton(tr("Apply"), "btnApply", this));
    layout->addLayout(applyRow);
    // Has to stay last: it searches the children that exist at this moment, so a button created or
    // named after this call would not be connected.
    QMetaObject::connectSlotsByName(this);
}

// Rebuilds the model from the chip's block descriptions, one top-level row per block. Blocks with
// ECC get an extra level, with one row per ECC unit and the value rows beneath it; in other blocks
// the value rows hang directly under the field.
void EditOTPBytesDlg::initTree()
{
    m_tree->setAlternatingRowColors(true);
    m_tree->setFocusPolicy(Qt::NoFocus);
    delete m_model;
    m_model = new QStandardItemModel(m_tree);
    m_model->setHorizontalHeaderLabels({tr("Name"), tr("BlockArea"), tr("Value")});
    m_readValues.clear();
    m_blockSettings.clear();

    const auto mcu = currentMcu();
    RegisterInfo* model = mcu ? mcu->registerInfo.get() : nullptr;
    QList<OTPBlockInfo> blocks = model ? model->otpBlocks().values() : QList<OTPBlockInfo>();
    // The blocks arrive in key order from the map; a stable sort keeps that order between blocks
    // that share a name.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const OTPBlockInfo& a, const OTPBlockInfo& b) { return a.name < b.name; });

    for (const OTPBlockInfo& block : blocks) {
        BlockSettings settings;
        settings.programming = OtpEditRules::programming(block);
        settings.byteProgrammable = block.minProgrammeWidth == 8;
        // Stored by base address so that treeItemChanged can find the block's programming rules
        // again when one of its cells is edited.
        m_blockSettings.insert(block.baseAddress, settings);
        // Hands the current block's rules to addValueRows, which takes no block argument; it must
        // be set before any field of the block is processed.
        m_building = settings;
        const OtpEditRules::Programming& prog = settings.programming;

        // The text is parsed again later: blockBaseOf reads its first ten characters, "0x" plus
        // eight digits, as the block address. Keep that prefix if the label changes.
        auto* blockItem = new QStandardItem(QStringLiteral("0x%1 %2").arg(hex8(block.baseAddress), block.name));
        blockItem->setToolTip(block.displayName);
        if (!prog.error.isEmpty()) {
            // A block the description gets wrong is shown, but nothing in it is offered for writing.
            const QString why = QStringLiteral("OTP block %1: %2").arg(block.name, prog.error);
            Log::error(why);
            auto* note = new QStandardItem(why);
            note->setEditable(false);
            blockItem->appendRow(note);
            m_model->appendRow(blockItem);
            continue;
        }
        // Each block starts with rows as wide as its largest programming width, in bytes; the
        // field loop below may narrow this.
        m_rowWidth = int(block.maxProgrammeWidth / 8);
        for (const OTPFieldInfo& field : block.fields) {
            // End addresses are inclusive, so this is the field's length minus one. A field whose
            // end lies before its base counts as 0, meaning a single byte.
            const quint64 fieldSpan =
                field.endAddress >= field.baseAddress ? quint64(field.endAddress) - field.baseAddress : 0;
            if (prog.eccWidth != 0) {
                const quint32 unitSize = quint32(prog.eccWidth / 8);
                // Rounds up to whole units: a field at 0x1000~0x101F has a span of 31, and with
                // 16-byte units 31 / 16 + 1 gives 2.
                const quint64 units = fieldSpan / unitSize + 1;
                for (quint64 j = 0; j < units; ++j) {
                    const quint64 first = quint64(field.baseAddress) + j * unitSize;
                    const quint64 last = first + unitSize - 1;
                    // The sums are done in 64 bits so that a unit running past the 32-bit address
                    // space is noticed here instead of wrapping round to low addresses.
                    if (last > 0xFFFFFFFFull)
                        break;
                    OTPFieldInfo unit;
                    if (model)
                        model->clearOTPField(unit);
                    unit.name = QStringLiteral("%1_%2").arg(field.name).arg(j);
                    unit.displayName = QStringLiteral("%1_%2").arg(field.displayName).arg(j);
                    unit.baseAddress = quint32(first);
                    unit.endAddress = quint32(last);
                    unit.size = unitSize;
                    // addValueRows finds the block, and through it the data, by this name; without
                    // it the unit would get no value rows.
                    unit.blockName = field.blockName;
                    auto* name = new QStandardItem(unit.name);
                    auto* area = new QStandardItem(OtpEditRules::areaText(unit.baseAddress, unit.endAddress));
                    auto* value = new QStandardItem();
                    for (QStandardItem* i : {name, area, value})
                        i->setEditable(false);
                    // The unit row itself is read-only, but its area text is later the key under
                    // which treeItemChanged stores the whole unit's edit.
                    blockItem->appendRow({name, area, value});
                    // A value row should not span more than one ECC unit. With a 128-bit unitWidth
                    // and 8-byte ECC units, 16 > 8, so the block's minimum programming width is
                    // used instead.
                    m_rowWidth = quint32(prog.unitWidth / 8) > unitSize ? int(block.minProgrammeWidth / 8)
                                                                         : prog.unitWidth / 8;
                    addValueRows(name, unit, 0);
                }
                continue;
            }
            auto* name = new QStandardItem(field.name);
            name->setToolTip(field.displayName);
            auto* area = new QStandardItem(OtpEditRules::areaText(field.baseAddress, field.endAddress));
            auto* value = new QStandardItem();
            name->setEditable(false);
            area->setEditable(false);
            value->setEditable(false);
            const bool locked = field.ifHasLockArea && field.locked;
            if (field.ifHasLockArea) {
                value->setText(field.LockType);
                // Only a lock the description places in real lock bytes can be ticked.
                const bool usable = block.lockBaseAddress != 0 &&
                                    !OtpEditRules::lockBytes(field.LockVal, field.lockbitWidth).isEmpty();
                // Being checkable is also how treeItemChanged tells a lock cell from a value cell.
                value->setCheckable(true);
                value->setCheckState(locked ? Qt::Checked : Qt::Unchecked);
                // A lock already set cannot be undone, and one without usable lock bytes could not
                // be written, so neither can be toggled.
                if (locked || !usable)
                    value->setEnabled(false);
                if (!usable && !locked)
                    value->setToolTip(QStringLiteral("The description gives this field no lock bytes"));
            }
            blockItem->appendRow({name, area, value});
            // Narrows the rows when the field is shorter than one row: with 8-byte rows, a 4-byte
            // field has a span of 3, 3 + 1 < 8, and a 32-bit minimum width gives 4-byte rows. It
            // must run before addValueRows, which reads m_rowWidth.
            if (fieldSpan + 1 < quint64(m_rowWidth))
                m_rowWidth = int(block.minProgrammeWidth / 8);
            addValueRows(name, field, locked ? 1 : 0);
        }
        m_model->appendRow(blockItem);
    }

    m_tree->setModel(m_model);
    // Widths are set after setModel because the header has no columns to resize until a model
    // supplies them.
    m_tree->setColumnWidth(0, 180);
    m_tree->setColumnWidth(1, 180);
    m_tree->expandAll();
    // Connected only now, so that filling the model above does not reach treeItemChanged as if the
    // user had edited it.
    connect(m_model, &QStandardItemModel::itemChanged, this, &EditOTPBytesDlg::treeItemChanged);
    // The view outlives a rebuilt model, so a second initTree would connect this slot again
    // without the unique flag.
    connect(m_tree, &QTreeView::doubleClicked, this, &EditOTPBytesDlg::OnlineTreeViewDoubleClick,
            Qt::UniqueConnection);
}

// Appends the field's contents under the given item, split into rows of m_rowWidth bytes, and
// records each row's read value for later edit checks. Returns false, with no value rows added,
// when the chip, block or data cannot be found; bytes that cannot be extracted leave a note row
// instead.
bool EditOTPBytesDlg::addValueRows(QStandardItem* parent, const OTPFieldInfo& field, int locked)
{
    // Row values are handled as 64-bit numbers, so a row holds at most 8 bytes; the lower bound
    // also keeps the division below from dividing by zero.
    const int p = qBound(1, m_rowWidth, 8);
    const quint64 span = field.endAddress >= field.baseAddress ? quint64(field.endAddress) - field.baseAddress + 1 : 0;
    const quint64 rows = std::max<quint64>(span / quint64(p), 1);

    const auto mcu = currentMcu();
    RegisterInfo* model = mcu ? mcu->registerInfo.get() : nullptr;
    if (!model)
        return false;
    const QMap<QString, OTPBlockInfo> byName = model->otpBlocksByName();
    const auto blockIt = byName.constFind(field.blockName);
    if (blockIt == byName.constEnd())
        return false;
    const QMap<quint32, QByteArray> data = model->otpBlockData();
    const auto dataIt = data.constFind(blockIt->baseAddress);
    if (dataIt == data.constEnd())
        return false;
    QString error;
    const QByteArray bytes = OtpEditRules::fieldBytes(*blockIt, *dataIt, field, &error);
    if (bytes.isEmpty()) {
        const QString why = QStringLiteral("OTP: %1").arg(error);
        Log::error(why);
        auto* note = new QStandardItem(why);
        note->setEditable(false);
        parent->appendRow(note);
        return false;
    }

    bool fieldLocked = locked != 0;
    const OtpEditRules::Programming& prog = m_building.programming;
    if (prog.eccWidth != 0) {
        const QByteArray unit = bytes.left(prog.eccWidth / 8);
        // An ECC unit is programmed as a whole, so one byte that is no longer 0xFF makes all its
        // rows read-only: FF FF 12 FF already counts as used.
        fieldLocked = fieldLocked || std::any_of(unit.begin(), unit.end(), [](char c) { return uchar(c) != 0xFF; });
    }
    // The contents of a read-locked field are not listed; its row stays without children, and this
    // still counts as success.
    if (field.LockType == QLatin1String("ReadLock"))
        return true;
    for (quint64 r = 0; r < rows; ++r) {
        const quint64 offset = r * quint64(p);
        // The row count comes from the described addresses, so the loop also has to stop where the
        // bytes actually obtained end.
        if (offset >= quint64(bytes.size()))
            break;
        const int n = int(std::min<quint64>(quint64(p), quint64(bytes.size()) - offset));
        const QByteArray rowBytes = bytes.mid(int(offset), n);
        const quint32 first = quint32(field.baseAddress + offset);
        const QString areaText = OtpEditRules::areaText(first, quint32(first + quint32(p) - 1));
        const QString text = OtpEditRules::valueText(rowBytes);
        bool readOnly = fieldLocked;
        // A byte-programmable row is closed only when it reads all zeros, as no bits are left to
        // clear. Elsewhere a row must be fully erased to be edited: with 4-byte rows, "0xFFFFFFFF"
        // is open and "0xFFFF12FF" is not.
        if (m_building.byteProgrammable)
            readOnly = readOnly || text == QStringLiteral("0x") + QString(2 * p, QLatin1Char('0'));
        else
            readOnly = readOnly || text != QStringLiteral("0x") + QString(2 * p, QLatin1Char('F'));
        // For this series the lock, ECC and content checks above are all overridden, and every
        // listed row can be edited.
        if (m_series == 46)
            readOnly = false;
        auto* name = new QStandardItem();
        auto* area = new QStandardItem(areaText);
        auto* value = new QStandardItem(text);
        name->setEditable(false);
        area->setEditable(false);
        value->setEditable(!readOnly);
        parent->appendRow({name, area, value});
        // Keyed by the same text as the area cell, because treeItemChanged looks the row up by
        // what that cell shows. The little-endian number is the old value that checkEdit compares
        // a new entry with.
        m_readValues.insert(areaText, ReadValue{OtpEditRules::littleEndian(rowBytes), p});
    }
    return true;
}

// Climbs to the top-level row and parses the address from its label, so "0x1FFF7000 NAME" yields
// 0x1FFF7000. Returns false for an item outside a model or a label that does not start with an
// address; check the result before using base.
bool EditOTPBytesDlg::blockBaseOf(const QStandardItem* item, quint32* base)
{
    const QStandardItem* top = item;
    while (top && top->parent())
        top = top->parent();
    if (!top || !top->model())
        return false;
    // The block row's own cell sits in column 0 of the root.
    const QStandardItem* blockCell = top->model()->item(top->row(), 0);
    bool ok = false;
    *base = blockCell ? blockCell->text().left(10).toUInt(&ok, 16) : 0;
    return ok;
}

void EditOTPBytesDlg::OnlineTreeViewDoubleClick(const QModelIndex& index)
{
    // Keeps the text from before the edit, as the model no longer has it once the editor commits;
    // restoreCell puts it back when an edit is refused.
    m_editStartText = index.data(Qt::DisplayRole).toString();
}

void EditOTPBytesDlg::restoreCell(QStandardItem* item)
{
    // With signals on, setText would call treeItemChanged again for the restored text. The
    // previous blocking state is put back afterwards, not simply cleared.
    const bool blocked = m_model->blockSignals(true);
    item->setText(m_editStartText);
    m_model->blockSignals(blocked);
    // The view missed the change while the model was quiet.
    m_tree->viewport()->update();
}

void EditOTPBytesDlg::refuseEdit(QStandardItem* item, const QString& message)
{
    UiPrompts::informationWith(this, UiPrompts::tipsTitle(), message, QStringLiteral("BACK"));
    restoreCell(item);
}

// Handles two kinds of cell. A lock tick adds or removes an entry in m_lockValues; a value edit is
// checked and then stored in m_valueEdits, or reverted. Nothing is written to the chip here.
void EditOTPBytesDlg::treeItemChanged(QStandardItem* item)
{
    if (!item)
        return;
    QStandardItem* parent = item->parent();
    // Fetches another column of the same row. Top-level items report no parent, so their cells
    // have to come from the model.
    const auto cell = [&](int column) -> QStandardItem* {
        return parent ? parent->child(item->row(), column) : m_model->item(item->row(), column);
    };

    if (item->isCheckable()) {
        quint32 base = 0;
        if (!parent || !blockBaseOf(item, &base))
            return;
        const QString fieldName = cell(0) ? cell(0)->text() : QString();
        const auto mcu = currentMcu();
        if (!mcu || !mcu->registerInfo)
            return;
        // A local copy, which keeps blockIt and fieldIt valid until the function returns.
        const QMap<quint32, OTPBlockInfo> blocks = mcu->registerInfo->otpBlocks();
        const auto blockIt = blocks.constFind(base);
        if (blockIt == blocks.constEnd())
            return;
        const auto fieldIt = std::find_if(blockIt->fields.begin(), blockIt->fields.end(),
                                          [&](const OTPFieldInfo& f) { return f.name == fieldName; });
        if (fieldIt == blockIt->fields.end())
            return;
        // Lock bytes are addressed from the block's lock base: base 0x1FFF7800 with offset 4 gives
        // 0x1FFF7804.
        const uint lockAddress = blockIt->lockBaseAddress + fieldIt->lockOffset;
        if (item->checkState() == Qt::Checked) {
            m_lockValues.insert(lockAddress, fieldIt->LockVal);
            m_lockWidths.insert(lockAddress, fieldIt->lockbitWidth);
        } else {
            // The width entry can stay behind, because Apply walks m_lockValues and looks up
            // widths only for the addresses found there.
            m_lockValues.remove(lockAddress);
        }
        return;
    }
    if (!item->isEditable())
        return;

    const QString area = cell(1) ? cell(1)->text() : QString();
    const QString newText = cell(2) ? cell(2)->text() : QString();
    const auto readIt = m_readValues.constFind(area);
    quint32 base = 0;
    // Rows without an area or a recorded read value, such as a block heading, cannot be
    // programmed, so a change to one is reverted without a message.
    if (area.isEmpty() || readIt == m_readValues.constEnd() || !blockBaseOf(item, &base) ||
        !m_blockSettings.contains(base)) {
        restoreCell(item);
        return;
    }
    const BlockSettings settings = m_blockSettings.value(base);
    const int n = readIt->rowBytes;
    // An empty answer means the text is acceptable; otherwise it is the reason shown to the user.
    const QString why = OtpEditRules::checkEdit(newText, n, readIt->value, settings.byteProgrammable);
    if (!why.isEmpty()) {
        refuseEdit(item, why);
        return;
    }
    OtpEditRules::AreaEdit edit;
    edit.rowBytes = n;
    if (settings.programming.eccWidth != 0 && parent && parent->parent()) {
        // The whole ECC unit is programmed at once.
        QStandardItem* unitParent = parent->parent();
        // Here parent is the unit's name cell and its own parent is the block, so this is the area
        // cell beside the unit's name.
        QStandardItem* unitArea = unitParent->child(parent->row(), 1);
        if (!unitArea) {
            restoreCell(item);
            return;
        }
        // Collects all rows of the unit, including unedited ones. An 8-byte unit with 4-byte rows
        // yields two values, and a later edit in the same unit replaces the whole entry.
        for (int r = 0; r < parent->rowCount(); ++r)
            if (QStandardItem* v = parent->child(r, 2))
                edit.values << v->text().mid(2).toULongLong(nullptr, 16);
        m_valueEdits.insert(unitArea->text(), edit);
    } else {
        // Drops the "0x" and stores the number under the row's own area, so editing the same row
        // again replaces the earlier value.
        edit.values << newText.mid(2).toULongLong(nullptr, 16);
        m_valueEdits.insert(area, edit);
    }
}

// Turns the collected edits and ticked locks into one request. Locks are included only while the
// chip's OTP data is valid, and those that yield no lock bytes are left out.
void EditOTPBytesDlg::on_btnApply_clicked()
{
    const QMap<unsigned long, QByteArray> data = OtpEditRules::dataMap(m_valueEdits);
    QMap<unsigned long, QByteArray> locks;
    const auto mcu = currentMcu();
    if (mcu && mcu->registerInfo && mcu->registerInfo->otpDataValid()) {
        for (auto it = m_lockValues.constBegin(); it != m_lockValues.constEnd(); ++it) {
            const QByteArray bytes = OtpEditRules::lockBytes(it.value(), m_lockWidths.value(it.key()));
            if (!bytes.isEmpty())
                locks.insert(it.key(), bytes);
        }
    }
    CommunicationParams request;
    request.setValue(QString::fromLatin1(ParamKey::OtpDataMapKey), data);
    request.setValue(QString::fromLatin1(ParamKey::OtpLockMapKey), locks);
    // With nothing to write the question is skipped, but the request still goes out with two empty
    // maps.
    if (!data.isEmpty() || !locks.isEmpty()) {
        const QString question = tr(kOneTimeQuestion) + QStringLiteral("\n\nTo be written:\n") +
                                 OtpEditRules::describeWrites(data, locks);
        if (!UiPrompts::question(this, UiPrompts::tipsTitle(), question))
            return;
    }
    // One report is expected for data and one for locks, so edits plus a tick give 2. It is set
    // before the request so that a report arriving during the call is already counted.
    m_pendingApplyReports = (data.isEmpty() ? 0 : 1) + (locks.isEmpty() ? 0 : 1);
    m_applyFailed = false;
    if (m_service)
        m_service->requestApplyOTP(request);
}

void EditOTPBytesDlg::on_Btn_OTPDownloadBrowse_clicked()
{
    // Download works from m_downloadPath, and the line edit displays it. An empty result replaces
    // the earlier path, so Download refuses until a file is chosen again.
    m_downloadPath = UiPrompts::openFileName(this, tr("Select File"), QString(), QStringLiteral("BIN(*.bin)"));
    if (m_downloadPath.isEmpty()) {
        UiPrompts::tips(nullptr, tr("Please fill in the file path!"));
        return;
    }
    m_filePathEdit->setText(m_downloadPath);
}

// Checks path, file, address and size in turn and returns at the first problem. The request is a
// local object until the last line, so an early return sends nothing.
void EditOTPBytesDlg::on_pushButton_Download_clicked()
{
    if (m_downloadPath.isEmpty()) {
        UiPrompts::tips(nullptr, tr("Please fill in the file path!"));
        return;
    }
    QFile file(m_downloadPath);
    if (!file.open(QIODevice::ReadOnly)) {
        UiPrompts::tips(nullptr, tr("File open failed!"));
        return;
    }
    const qint64 fileSize = file.size();
    if (fileSize <= 0) {
        UiPrompts::tips(nullptr, tr("The file is empty!"));
        return;
    }
    m_fileLength = int(std::min<qint64>(fileSize, 0x7FFFFFFF));
    CommunicationParams request;
    request.setValue(QString::fromLatin1(ParamKey::OtpFilePath), m_downloadPath);
    // Verify and jump are added only when ticked; otherwise the keys are left out of the request.
    if (m_verify->isChecked())
        request.setValue(QString::fromLatin1(ParamKey::IsVerify), true);
    if (m_jumpToRun->isChecked())
        request.setValue(QString::fromLatin1(ParamKey::IsJump), true);
    const QString addressText = m_startAddressEdit->text().trimmed();
    if (addressText.isEmpty()) {
        UiPrompts::tips(nullptr, tr("Please fill in the start address!"));
        return;
    }
    // Read as hexadecimal, in line with the "0x" in the field's label: "1000" means 0x1000.
    m_downloadAddress = addressText.toUInt(nullptr, 16);
    request.setValue(QString::fromLatin1(ParamKey::OtpDownloadAddress), static_cast<unsigned long>(m_downloadAddress));

    const auto mcu = currentMcu();
    // This copy has to live as long as target, which points into it.
    const QMap<quint32, OTPBlockInfo> blocks =
        mcu && mcu->registerInfo ? mcu->registerInfo->otpBlocks() : QMap<quint32, OTPBlockInfo>();
    const OTPBlockInfo* target = nullptr;
    for (const OTPBlockInfo& b : blocks) {
        // Both ends are inclusive, so the last byte of a block is a valid start address.
        if (b.baseAddress <= m_downloadAddress && m_downloadAddress <= b.endAddress) {
            target = &b;
            break;
        }
    }
    if (!target) {
        UiPrompts::tips(nullptr, tr("Please check the start address!"));
        return;
    }
    // Bytes from the start address to the end of the block, both included: 0x3F0 in a block ending
    // at 0x3FF leaves 16.
    const quint64 room = quint64(target->endAddress) - m_downloadAddress + 1;
    quint64 count = quint64(m_fileLength);
    if (count > room) {
        if (!UiPrompts::question(this, UiPrompts::tipsTitle(),
                                 tr("The data size of the BIN file exceeds the data size of this OTP area, continue to "
                                    "operate?")))
            return;
        // After the user agrees, the write is cut at the block's end, so the bytes beyond it are
        // not programmed.
        count = room;
    }
    // What goes in for good: the range and the first bytes of the file.
    const QByteArray head = file.read(qint64(std::min<quint64>(count, 16)));
    // Shows the final range and up to 16 leading bytes, with dots when more follow. Using the
    // trimmed count keeps the displayed end address inside the block.
    const QString what = QStringLiteral("%1 bytes of %2 at 0x%3~0x%4\n%5%6")
                             .arg(count)
                             .arg(m_downloadPath, hex8(m_downloadAddress),
                                  hex8(quint32(m_downloadAddress + count - 1)),
                                  QString::fromLatin1(head.toHex(' ').toUpper()),
                                  count > 16 ? QStringLiteral(" ...") : QString());
    if (!UiPrompts::question(this, UiPrompts::tipsTitle(),
                             tr(kOneTimeQuestion) + QStringLiteral("\n\nTo be written:\n") + what))
        return;
    // Carries the trimmed count, not the file size, so the limit set above reaches the service.
    request.setValue(QString::fromLatin1(ParamKey::OptimizeFileLength), long(count));
    if (m_service)
        m_service->requestDownloadOTP(request);
}

// Shows each report's message, then decides whether to close. After an Apply with both data and
// locks, the first success lowers the count from 2 to 1 and returns; the second lowers it to 0 and
// closes the dialog. A successful report from another task, such as a download, closes it at once.
void EditOTPBytesDlg::On0perationComplete(int task, int step, bool ok, QString message)
{
    Q_UNUSED(step);
    UiPrompts::tips(this, message);
    if (task == Task::ApplyOTP && m_pendingApplyReports > 0) {
        // Data and locks report one after the other: close only once both went in.
        --m_pendingApplyReports;
        m_applyFailed = m_applyFailed || !ok;
        if (!ok)
            m_pendingApplyReports = 0;
        if (m_pendingApplyReports > 0 || m_applyFailed)
            return;
    }
    if (ok)
        close();
}

// Bound by name through connectSlotsByName, like the minimise slot below, so renaming either one
// breaks its connection without a compile error.
void EditOTPBytesDlg::on_btnMenu_Close_clicked()
{
    close();
}

void EditOTPBytesDlg::on_btnMenu_Min_clicked()
{
    showMinimized();
}

void EditOTPBytesDlg::OnBtnExpandALLClicked()
{
    m_tree->expandAll();
}

void EditOTPBytesDlg::OnBtnCollapseALLClicked()
{
    m_tree->collapseAll();
}
