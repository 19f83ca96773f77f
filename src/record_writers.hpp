// The way of a record forward, registrar -> CRM reconciliation -> index, in two request
// strategies behind one seam: record by record, or in batches. Both take a chunk of working
// records (copies of the registrar's) and give what the chunk did.
#pragma once

#include "elastic_bulk.hpp"
#include "lib.hpp"
#include "platform/log.hpp"
#include "run_record.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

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
  }
}

// Record by record: its CRM step, then its index document.
template <class Record>
ChunkOutcome writeEach(std::span<Record> chunk, PassWriter& writer) {
  ChunkOutcome counts;
  for (Record& working : chunk) {
    enterService(writer.run, Service::Crm);
    countOutcome(reconcileSF(writer.session, writer.lookup, working, writer.crm), counts);
    enterService(writer.run, Service::Index);
    working.postElastic(writer.settings.esURL, writer.esAuthorization);
    ++counts.indexed;
  }
  return counts;
}

// The CRM steps of the chunk in collections calls, then its documents in one bulk request. A
// failed creation or a refused document lets the rest of the chunk through, then asks for the
// end of the run (stopIfChunkFailed).
template <class Record>
ChunkOutcome writeBatch(std::span<Record> chunk, PassWriter& writer) {
  ChunkOutcome counts;
  enterService(writer.run, Service::Crm);
  const std::vector<SfOutcome> outcomes =
      reconcileSFBatch(writer.session, writer.lookup, chunk, writer.crm);
  std::vector<const Record*> indexed;
  indexed.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    countOutcome(outcomes[i], counts);
    if (outcomes[i] == SfOutcome::CreationFailed) {
      counts.creationFailed = true;
    } else {
      indexed.push_back(&chunk[i]);
    }
  }
  enterService(writer.run, Service::Index);
  const BulkOutcome written = postElasticBulk(writer.settings.esURL, writer.esAuthorization,
                                              std::span<const Record* const>(indexed));
  counts.indexed = written.written;
  counts.documentRefused = written.refused > 0;
  return counts;
}

template <class Record>
using WriteChunk = ChunkOutcome (*)(std::span<Record> chunk, PassWriter& writer);

// The strategy the settings choose, and the records it takes at a time.
template <class Record>
struct RequestStrategy {
  WriteChunk<Record> write;
  std::size_t chunkSize;
};

template <class Record>
RequestStrategy<Record> requestStrategy(const Settings& settings) {
  if (settings.batchSize == 0) return {writeEach<Record>, 1};
  return {writeBatch<Record>, settings.batchSize};
}

}  // namespace quillmere
