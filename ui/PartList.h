#pragma once
// The chip database's part numbers as the pages list them.
#include <QStringList>

#include <functional>

// Initialises the chip database (false when that failed) and returns its part
// numbers sorted, without duplicates.
QStringList chipPartNumbers(bool* databaseOk = nullptr);

// The part numbers of one series, sorted, without duplicates.
QStringList chipSeriesPartNumbers(int series);
