// Data job listings (44, 51) and copy jobs (45 to 49, 52, 53) on the job
// model: lists page in job id order from the handle's waypoint, at most the
// array size and MaximumJobsPerListIteration; queue records an origin job of
// an object of this server; cancel ends a job on either side.
#include "JobHandlers.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>

#include "CommandHandlers.h"

namespace lodestar_test {

namespace {

// The position is taken before the read, so the failure names the reserved byte itself and not the
// one after it.
void reserved(WireReader& in) {
  const size_t at = in.pos();
  if (in.u8() != 0) in.fail("reserved byte at " + std::to_string(at) + " not zero");
}

// What every list request carries after its filter: from version 5 the
// order byte and a reserved byte, then the array size and the list handle.
struct ListTail {
  // Keeps its default below version 5, where the request carries no order byte.
  bool Increasing = true;
  uint32_t ArraySize = 0;
  ListHandle From;
};
// Reads the fields in wire order, so it has to run right after the filter has been consumed. Both
// list handlers share it, but only the data job listing passes Increasing on to the model.
ListTail readListTail(WireReader& in, uint8_t v) {
  ListTail t;
  // Jobs are listed by id, which grows with time, whichever order is asked
  // for, unless the handle asks for teaming-UUID order.
  if (v >= 5) {
    t.Increasing = in.boolean();
    reserved(in);
  }
  t.ArraySize = in.u32();
  in.size(listHandleSize(v), "list handle");
  t.From = readListHandle(in, v);
  return t;
}

// A reply that carries only a status, with every other part left empty.
Reply answer(uint16_t status) { return Reply{status, {}, {}, {}, {}}; }

// Turns a filter fault into the reply that reports it. nullopt means the filter is usable and the
// handler goes on.
std::optional<Reply> refused(const std::optional<FilterFault>& fault) {
  if (!fault) return std::nullopt;
  return refuse(fault->Status, fault->Why);
}

// The job model is keyed by store id while requests name a store by its key, so each handler
// resolves the key here first. nullopt when there is no such store.
std::optional<uint64_t> storeId(TestServer& server, const std::string& key) {
  const auto store = server.model().storeRecord(key);
  if (!store) return std::nullopt;
  return store->Id;
}

// The smaller of the client's array size and the server's own cap: 500 asked with a cap of 100
// gives 100. An array size of 0 gives 0, which the model answers with kStatusListBufferTooSmall as
// soon as one job matches.
size_t pageLimit(TestServer& server, uint32_t arraySize) {
  return std::min<uint64_t>(arraySize, server.config().Properties.Capabilities.MaximumJobsPerListIteration);
}

// The records hold a single u64. Queueing a copy job uses the same layout to return the new job's
// id.
Reply countReply(uint64_t count) {
  Reply reply;
  WireWriter(reply.Records).u64(count);
  return reply;
}

// Takes its argument by value, so the caller's credentials keep their password; both the plain and
// the hashed form are dropped from the copy.
Credentials withoutPassword(Credentials c) {
  c.Password.clear();
  c.PasswordSecureModeHashed.clear();
  return c;
}

// ---- data jobs ----

ObjectDataJobListFilter readDataJobFilter(WireReader& in, uint8_t v, std::string& store) {
  store = in.string();
  in.size(objectDataJobListFilterSize(v), "object data job list filter");
  return readObjectDataJobListFilter(in, v);
}

// The request is read to its end and checked before anything is looked up, so a malformed one is
// refused as such even when its store does not exist. After that come the filter, the store and
// the page, and the first failure decides the status.
Reply listObjectDataJobs(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectDataJobListFilter filter = readDataJobFilter(in, v, store);
  const ListTail tail = readListTail(in, v);
  if (auto bad = malformed(in, "list object data jobs request")) return *bad;
  if (auto bad = refused(checkFilter(filter))) return *bad;
  const auto id = storeId(server, store);
  if (!id) return answer(kStatusStoreNotFound);
  Page<StoredDataJob> page;
  if (uint16_t st = server.jobs().listDataJobs(*id, filter, tail.From, pageLimit(server, tail.ArraySize), page,
                                               tail.Increasing))
    return answer(st);

  Reply reply;
  // page.Next names the last job of this page, or repeats the handle received when the page is
  // empty. A client that sends it back as its list handle continues from there.
  writeListHead(reply, page.Next, page.Partial, page.Entries.size(), tail.ArraySize, v);
  WireWriter w(reply.Records);
  // The entries are copies made by the model, so replacing their statistics below leaves the
  // stored jobs as they were.
  for (StoredDataJob& j : page.Entries) {
    // The client's statistics travel back only in the layout they came in.
    if (j.PipelineVersion != v) {
      // A seeded job is stored with PipelineVersion 0 and so gets the blank record at any session
      // version from 1 up.
      j.Job.ClientPipelineStatistics.clear();
      writeBlankClientPipelineStatistics(j.Job.ClientPipelineStatistics, v);
    }
    // w and the record writer add to the same buffer in turn, which puts each size directly before
    // its record. Both must be given the same version, or the announced size would not fit what
    // follows.
    w.u32(objectDataJobSize(v));
    writeObjectDataJob(reply.Records, j.Job, v);
  }
  return reply;
}

// The request ends after the filter: there is no list tail to read, and the count covers all
// matching jobs whatever a page could hold.
Reply listObjectDataJobsCount(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectDataJobListFilter filter = readDataJobFilter(in, r.session.Version, store);
  if (auto bad = malformed(in, "list object data jobs count request")) return *bad;
  if (auto bad = refused(checkFilter(filter))) return *bad;
  const auto id = storeId(server, store);
  if (!id) return answer(kStatusStoreNotFound);
  return countReply(server.jobs().countDataJobs(*id, filter));
}

// ---- copy jobs ----

ObjectCopyJobListFilter readCopyJobFilter(WireReader& in, uint8_t v, std::string& store) {
  store = in.string();
  in.size(objectCopyJobListFilterSize(v), "object copy job list filter");
  return readObjectCopyJobListFilter(in, v);
}

// The same steps as for data jobs, with side choosing which table of the model is paged. No
// direction is handed over, so copy jobs come in ascending id order.
Reply listCopyJobs(const Request& r, TestServer& server, CopySide side) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectCopyJobListFilter filter = readCopyJobFilter(in, v, store);
  const ListTail tail = readListTail(in, v);
  if (auto bad = malformed(in, "list object copy jobs request")) return *bad;
  if (auto bad = refused(checkFilter(filter))) return *bad;
  const auto id = storeId(server, store);
  if (!id) return answer(kStatusStoreNotFound);
  Page<ObjectCopyJob> page;
  if (uint16_t st = server.jobs().listCopyJobs(side, *id, filter, tail.From, pageLimit(server, tail.ArraySize), page))
    return answer(st);

  Reply reply;
  writeListHead(reply, page.Next, page.Partial, page.Entries.size(), tail.ArraySize, v);
  WireWriter w(reply.Records);
  for (const ObjectCopyJob& j : page.Entries) {
    w.u32(objectCopyJobSize(v));
    writeObjectCopyJob(reply.Records, j, v);
  }
  // The poll interval follows the last job record, and only in origin listings; a destination
  // listing ends with its records.
  if (side == CopySide::Origin) w.u32(server.config().SuggestedWaitPeriodBeforeNextPoll);
  return reply;
}

Reply countCopyJobs(const Request& r, TestServer& server, CopySide side) {
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectCopyJobListFilter filter = readCopyJobFilter(in, r.session.Version, store);
  if (auto bad = malformed(in, "list object copy jobs count request")) return *bad;
  if (auto bad = refused(checkFilter(filter))) return *bad;
  const auto id = storeId(server, store);
  if (!id) return answer(kStatusStoreNotFound);
  return countReply(server.jobs().countCopyJobs(side, *id, filter));
}

// Reads the whole request into the job first, then checks origin store, origin object, destination
// keys, extent and self-copy in that order. Nothing is recorded until all of them pass.
Reply queueObjectCopyJob(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  ObjectCopyJob job;
  job.OriginStoreKey = in.string();
  job.OriginObjectKey = in.string();
  in.size(kObjectExtentRecordSize, "object extent");
  job.OriginExtent.Offset = in.u64();
  job.OriginExtent.Size = in.u64();
  job.DestinationServerAddress = in.string();
  job.DestinationCommandPort = in.u16();
  job.DestinationDataPort = in.u16();
  // Below version 9 the request has no credentials, and the field keeps its default.
  if (v >= 9) {
    in.size(credentialsSecureModeSize(v), "destination credentials");
    // What the job lists of them; the password is not kept.
    job.DestinationCredentials = withoutPassword(readCredentialsSecureMode(in, v));
  }
  job.DestinationStoreKey = in.string();
  job.DestinationObjectKey = in.string();
  job.DestinationObjectOffset = in.u64();
  if (v >= 5) job.JobReference = in.string();
  if (auto bad = malformed(in, "queue object copy job request")) return *bad;

  const auto store = server.model().storeRecord(job.OriginStoreKey);
  if (!store) return answer(kStatusStoreNotFound);
  const auto object = server.model().object(job.OriginStoreKey, job.OriginObjectKey);
  if (!object) return answer(kStatusObjectNotFound);
  if (job.DestinationStoreKey.empty()) return refuse(kStatusInvalidStoreKey, "empty destination store key");
  if (job.DestinationObjectKey.empty()) return refuse(kStatusInvalidObjectKey, "empty destination object key");
  const ObjectExtent& e = job.OriginExtent;
  // Subtracting instead of adding Offset and Size avoids a sum that could wrap around 64 bits, and
  // the first test keeps the subtraction from going below zero. In an object of 100 bytes, offset
  // 60 with size 40 passes, size 41 is refused, and offset 100 with size 0 passes.
  if (e.Offset > object->DataSize || e.Size > object->DataSize - e.Offset)
    return refuse(kStatusInvalidCopyJobExtent, "extent of " + std::to_string(e.Size) + " bytes at " +
                                                   std::to_string(e.Offset) + " in an object of " +
                                                   std::to_string(object->DataSize));
  // All three must coincide: a copy to another store at the same address and port is accepted.
  if (job.DestinationServerAddress == r.session.Local.Address && job.DestinationCommandPort == r.session.Local.Port &&
      job.DestinationStoreKey == job.OriginStoreKey)
    return refuse(kStatusOriginSameAsDestination, "destination is the origin store " + job.OriginStoreKey);

  const ServerConfig cfg = server.config();
  // What describes the origin comes from this server's state, not from the request. Size, date and
  // mode are those of the object at the time of queueing.
  job.OriginServerAddress = r.session.Local.Address;
  job.OriginServerSerialNumber = cfg.Properties.SerialNumber;
  job.OriginObjectDataSize = object->DataSize;
  job.OriginObjectLastModified = object->DataModified;
  job.OriginStorageMode = object->Mode;
  job.QueuedFrom = withoutPassword(r.ClientCredentials);
  job.QueuedFromAddress = r.session.Peer.Address;
  job.Queued = utcDate(std::time(nullptr));
  // The bytes this job covers, which is the extent; OriginObjectDataSize above is the whole
  // object.
  job.JobObjectDataSize = e.Size;
  job.SecurityModes = {store->ObjectStoreSecurityMode, 0};
  // e refers into job, so neither may be read after this move.
  const uint64_t id = server.jobs().addCopyJob(CopySide::Origin, store->Id, std::move(job));
  return countReply(id);
}

// Id 0 is refused before the store is looked up. Otherwise the model's status becomes the reply:
// cancelled, id not found or already terminated.
Reply cancelCopyJob(const Request& r, TestServer& server, CopySide side) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string();
  const uint64_t jobId = in.u64();
  if (auto bad = malformed(in, "cancel object copy job request")) return *bad;
  if (jobId == 0) return refuse(kStatusInvalidCopyJobId, "copy job id 0");
  const auto id = storeId(server, store);
  if (!id) return answer(kStatusStoreNotFound);
  return answer(server.jobs().cancelCopyJob(side, *id, jobId, utcDate(std::time(nullptr))));
}

// A Handler receives only the request and the server, so the side is fixed as a template argument,
// which yields one plain function per side for the table below.
template <CopySide side>
Reply listCopyJobsOf(const Request& r, TestServer& server) {
  return listCopyJobs(r, server, side);
}
template <CopySide side>
Reply countCopyJobsOf(const Request& r, TestServer& server) {
  return countCopyJobs(r, server, side);
}
template <CopySide side>
Reply cancelCopyJobOf(const Request& r, TestServer& server) {
  return cancelCopyJob(r, server, side);
}

// Throws instead of returning a status because its caller is a test, with no client waiting for a
// reply.
uint64_t seededStoreId(TestServer& server, const std::string& store) {
  const auto id = storeId(server, store);
  if (!id) throw std::invalid_argument("no store " + store + " to seed a job in");
  return *id;
}

}  // namespace

// An id given by the test is kept, and a job already stored under it in that store is replaced.
uint64_t seedDataJob(TestServer& server, const std::string& store, ObjectDataJob job) {
  const uint64_t storeKey = seededStoreId(server, store);
  if (job.DataJobId == 0) job.DataJobId = server.dataModel().nextJobId();
  // Cleared to agree with the PipelineVersion of 0 stored next, which stands for no statistics
  // sent.
  job.ClientPipelineStatistics.clear();
  server.jobs().putDataJob(storeKey, StoredDataJob{job, 0});
  return job.DataJobId;
}

// Only the id of the chosen side is overwritten; the other side's id stays as the test set it.
uint64_t seedCopyJob(TestServer& server, CopySide side, const std::string& store, const ObjectCopyJob& job) {
  return server.jobs().addCopyJob(side, seededStoreId(server, store), job);
}

// Binds each opcode to its handler. A new job command needs a row here to be reached.
void installJobHandlers(TestServer& server) {
  const struct {
    uint8_t opcode;
    Handler handler;
  } table[] = {
      {kOpListObjectDataJobs, listObjectDataJobs},
      {kOpListObjectDataJobsCount, listObjectDataJobsCount},
      {kOpListOriginObjectCopyJobs, listCopyJobsOf<CopySide::Origin>},
      {kOpListDestinationObjectCopyJobs, listCopyJobsOf<CopySide::Destination>},
      {kOpListOriginObjectCopyJobsCount, countCopyJobsOf<CopySide::Origin>},
      {kOpListDestinationObjectCopyJobsCount, countCopyJobsOf<CopySide::Destination>},
      {kOpQueueObjectCopyJob, queueObjectCopyJob},
      {kOpCancelOriginObjectCopyJob, cancelCopyJobOf<CopySide::Origin>},
      {kOpCancelDestinationObjectCopyJob, cancelCopyJobOf<CopySide::Destination>},
  };
  for (const auto& e : table) server.setHandler(e.opcode, e.handler);
}

}  // namespace lodestar_test
