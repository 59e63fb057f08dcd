/*
 * The radio-button slots go through applyView, which hands m_data to the model again with another
 * cell size; view and model are children of the dialog.
 */
#pragma once
// Shows a file's bytes as a hexadecimal table with cells of 1, 2 or 4 bytes.
#include <QByteArray>
#include <QDialog>

#include <cstdint>

class FileViewTableModel;
class QRadioButton;
class QTableView;

class FileViewDlg : public QDialog {
    Q_OBJECT
public:
    explicit FileViewDlg(const QByteArray& data, QWidget* parent = nullptr);

    QTableView* view() const { return m_view; }
    FileViewTableModel* model() const { return m_model; }

signals:
    void SigFileInfo(QString path, uint32_t address, int lock);

public slots:
    void OnRB1Clicked();
    void OnRB2Clicked();
    void OnRB4Clicked();
    void on_btnMenu_Close_clicked();
    void on_btnMenu_Min_clicked();

private:
    // labels starts with the address heading; cellSize counts bytes, cellWidth pixels.
    void applyView(const QStringList& labels, int cellSize, int cellWidth);

    QTableView* m_view;
    FileViewTableModel* m_model;
    QByteArray m_data;
};
