// The way of a record forward, registrar -> CRM reconciliation -> index, in two request
// strategies behind one seam: record by record, or in batches. Both take a chunk of working
// records (copies of the registrar's) and give what the chunk did.
#pragma once

#include "elastic_bulk.hpp"
#include "elastic_read.hpp"
#include "lib.hpp"
#include "platform/log.hpp"
#include "run_record.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere {

// What the writes of a pass share.
struct PassWriter {
  SfSession& session;
  SfLookup& lookup;  // the created records join it
  const SfPass& crm;
  const Settings& settings;
  std::string esAuthorization;  // built once for the pass's index requests
  RunRecord& run;               // told which service each step talks to
};

// The counts of a chunk, for the pass report.
struct ChunkOutcome {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t indexed = 0;
  std::int64_t refusedUpdates = 0;
  std::int64_t refusedCreations = 0;
  // What ends the run once the chunk's counts are kept: a creation that failed, a document the
  // index refused.
  bool creationFailed = false;
  bool documentRefused = false;
  std::int64_t unchanged = 0;  // matched records that needed no CRM update
};

// Ends the run when the chunk asks it, with the line of its cause.
inline void stopIfChunkFailed(const ChunkOutcome& counts, PassWriter& writer) {
  if (counts.creationFailed) {
    enterService(writer.run, Service::Crm);
    platform::fatal({writer.crm.notCreated});
  }
  if (counts.documentRefused) printHelpError();
}

inline void countOutcome(SfOutcome outcome, ChunkOutcome& counts) {
  switch (outcome) {
    case SfOutcome::Updated:
      ++counts.updated;
      break;
    case SfOutcome::Created:
      ++counts.created;
      break;
    case SfOutcome::UpdateRefused:
      ++counts.refusedUpdates;
      break;
    case SfOutcome::CreationFailed:
      ++counts.refusedCreations;
      break;
    case SfOutcome::Unchanged:
      ++counts.unchanged;
      break;
  }
}

// The documents the index holds for the chunk's records, read when the run leaves unchanged
// records alone; none otherwise.
template <class Record>
StoredDocuments storedDocumentsOf(std::span<const Record> chunk, const PassWriter& writer) {
  if (!writer.settings.skipUnchanged) return {};
  enterService(writer.run, Service::Index);
  std::vector<std::string_view> ids;
  ids.reserve(chunk.size());
  for (const Record& record : chunk) ids.push_back(record.ID);
  return readStoredDocuments(writer.settings.esURL, writer.esAuthorization, Record::esIndex, ids);
}

// Whether the record's document must be written: always, unless the run leaves unchanged
// records alone and the index holds it as it is.
template <class Record>
bool needsIndexing(StoredDocuments& stored, const Record& record, const PassWriter& writer) {
  return !writer.settings.skipUnchanged || !alreadyIndexed(stored, record);
}

// Record by record: its CRM step, then its index document.
template <class Record>
ChunkOutcome writeEach(std::span<Record> chunk, PassWriter& writer) {
  ChunkOutcome counts;
  StoredDocuments stored = storedDocumentsOf(std::span<const Record>(chunk), writer);
  for (Record& working : chunk) {
    enterService(writer.run, Service::Crm);
    countOutcome(reconcileSF(writer.session, writer.lookup, working, writer.crm), counts);
    if (!needsIndexing(stored, working, writer)) continue;
    enterService(writer.run, Service::Index);
    working.postElastic(writer.settings.esURL, writer.esAuthorization);
    ++counts.indexed;
  }
  return counts;
}

// The CRM steps of one batch in collections calls, then its documents in one bulk request (none
// when none is to be written). A failed creation or a refused document lets the rest of the
// batch through, then asks for the end of the run (stopIfChunkFailed).
template <class Record>
void writeOneBatch(std::span<Record> batch, PassWriter& writer, StoredDocuments& stored,
                   ChunkOutcome& counts) {
  enterService(writer.run, Service::Crm);
  const std::vector<SfOutcome> outcomes =
      reconcileSFBatch(writer.session, writer.lookup, batch, writer.crm);
  std::vector<const Record*> indexed;
  indexed.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    countOutcome(outcomes[i], counts);
    if (outcomes[i] == SfOutcome::CreationFailed) {
      counts.creationFailed = true;
    } else if (needsIndexing(stored, batch[i], writer)) {
      indexed.push_back(&batch[i]);
    }
  }
  enterService(writer.run, Service::Index);
  const BulkOutcome written = postElasticBulk(writer.settings.esURL, writer.esAuthorization,
                                              std::span<const Record* const>(indexed));
  counts.indexed += written.written;
  counts.documentRefused = written.refused > 0;
}

// The chunk in batches of QUILLMERE_BATCH_SIZE: one batch, or, when unchanged records are left
// alone, the batches whose documents the _mget requests read first. A batch that asks for the end
// of the run is the last.
template <class Record>
ChunkOutcome writeBatch(std::span<Record> chunk, PassWriter& writer) {
  ChunkOutcome counts;
  StoredDocuments stored = storedDocumentsOf(std::span<const Record>(chunk), writer);
  for (std::size_t first = 0; first < chunk.size(); first += writer.settings.batchSize) {
    writeOneBatch(chunk.subspan(first, std::min(writer.settings.batchSize, chunk.size() - first)),
                  writer, stored, counts);
    if (counts.creationFailed || counts.documentRefused) break;
  }
  return counts;
}

template <class Record>
using WriteChunk = ChunkOutcome (*)(std::span<Record> chunk, PassWriter& writer);

// The strategy the settings choose, and the records it takes at a time. When unchanged records
// are left alone, a chunk is as many records as the _mget requests sent side by side read
// (whole batches in the batched mode), so that small batches do not mean small reads.
template <class Record>
struct RequestStrategy {
  WriteChunk<Record> write;
  std::size_t chunkSize;
};

template <class Record>
RequestStrategy<Record> requestStrategy(const Settings& settings) {
  const std::size_t batch = settings.batchSize;
  const bool read = settings.skipUnchanged;
  if (batch == 0) return {writeEach<Record>, read ? indexReadWindow : 1};
  return {writeBatch<Record>, read ? indexReadWindow / batch * batch : batch};
}

}  // namespace quillmere
