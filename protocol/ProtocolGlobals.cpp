/*
 * Defines the shared link settings and the traffic list, whose methods each hold the mutex for
 * their whole body.
 */
#include "protocol/ProtocolGlobals.h"

#include <QMutexLocker>

std::atomic<int> g_LinkType{0};
std::atomic<int> g_HidOutputReportLength{0};
std::atomic<int> g_HidInputReportLength{0};
std::atomic<int> g_RecordTraffic{0};
TrafficRecordList g_TrafficRecords;

void TrafficRecordList::append(TrafficRecord record)
{
    QMutexLocker lock(&m_mutex);
    m_records.push_back(std::move(record));
}

std::vector<TrafficRecord> TrafficRecordList::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_records;
}

// Swapping under one lock means no record appended meanwhile is lost, as could happen with
// snapshot followed by clear.
std::vector<TrafficRecord> TrafficRecordList::takeAll()
{
    QMutexLocker lock(&m_mutex);
    std::vector<TrafficRecord> out;
    out.swap(m_records);
    return out;
}

void TrafficRecordList::clear()
{
    QMutexLocker lock(&m_mutex);
    m_records.clear();
}

size_t TrafficRecordList::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_records.size();
}
