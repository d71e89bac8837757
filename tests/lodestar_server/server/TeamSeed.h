// What a member of a teamed store holds before any client comes: the store
// with its teaming identity and state, and the teaming capabilities the
// server offers. Tests start members that agree, and members that disagree
// in one field, from the program's command line.
#pragma once

#include <string>

#include "DataModel.h"
#include "Model.h"
#include "Records.h"
#include "TestServer.h"

namespace lodestar_test {

struct TeamedStoreSeed {
  std::string Key, Description;
  StoreSettings Settings;
};

// KEY[,FIELD=VALUE]... with the fields
//   uuid=32 hex digits      the teamed store UUID (LastModifiedUUID too)
//   index=N                 the member index this member's record claims
//   members=M+M+...         the member table, slot by slot: ADDRESS:CMD:DATA,
//                           or - for an empty slot
//   creation=HEX            the creation bitmask (LastModifiedTeamMemberBitMask too)
//   description=TEXT        no commas
//   state=N                 ConfigState 0..5
//   online=0|1
//   stored=N                UserDataStored
//   degraded=0|1            the store's AllowDegradedOperation
//   add=0|1, remove=0|1     its AllowAddTeamMembers, AllowRemoveTeamMembers (both 1 by default)
//   restrict=HEX            its RestrictToTeamMemberBitMask
//   duplication=N           its SegmentDuplication
//   quota=N                 its quota policy's UserDataSizeLimit (0: none)
// The store is teamed; its bid properties are the server's defaults. False
// with the reason when the text does not parse.
bool parseTeamedStore(const std::string& text, TeamedStoreSeed& seed, std::string& why);
// Through the model's checks; the model's status.
uint16_t seedTeamedStore(StoreModel& model, const TeamedStoreSeed& seed);

// One member's copy of a teamed object, so that tests build members that
// disagree about it.
struct TeamedObjectSeed {
  struct Run {
    uint64_t Size = 0;
    bool Hole = false;
  };
  std::string Store;
  StoredObject Object;
  // This member's bytes, run after run from offset 0; a data run holds the
  // bytes of seededBytes(object size, kSeededObjectSeed) at its offsets, so
  // members that hold the same stretch hold the same bytes.
  std::vector<Run> Runs;
  // Scratch-pad partitions that hold one record here.
  std::vector<uint16_t> ScratchPartitions;
};

inline constexpr size_t kMaximumSeededMeta = 65536;

// STORE/KEY[,FIELD=VALUE]... (the store key ends at the first slash) with the fields
//   uuid=32 hex digits        TeamedObjectUUID (the meta and data UUIDs too)
//   creation=HEX              CreationTeamMemberBitMask (the meta and data bitmasks too)
//   meta-uuid=, data-uuid=    MetaLastModifiedUUID, DataLastModifiedUUID
//   meta-members=HEX, data-members=HEX  their bitmasks
//   duplication=N             DataSegmentDuplication
//   tags=TAG+TAG...           the tag list, + between tags
//   meta=HEX                  the meta bytes, two digits each, at most 64 KiB
//   state=N                   ConfigState 0..5
//   stored=N                  DataStored (DataSize too), as the object's record reports it
//   runs=RUN+RUN...           the member's bytes: dN a data run, hN a hole of N bytes (DataSize
//                             the sum, DataStored the data runs; at most 1 GiB in all)
//   mode=variable|none|fixed:N  the storage mode, N the fixed block size
//   scratchpad=ID+ID...       scratch-pad partitions (128..190, 255, 512..574, 767) holding a record
// A later field wins. False with the reason when the text does not parse.
bool parseTeamedObject(const std::string& text, TeamedObjectSeed& seed, std::string& why);
// Through the model's checks; the model's status.
uint16_t seedTeamedObject(StoreModel& model, const TeamedObjectSeed& seed);
// The seeded object's runs and scratch-pad records, once the model holds it.
void seedTeamedObjectData(DataModel& data, const StoreModel& model, const TeamedObjectSeed& seed);

// Switches one teaming capability off by its name: teaming, teaming-add,
// teaming-remove, teaming-degraded, teaming-redundancy; or the open parents'
// scratch pads: scratch-pad-open-parent. False for another name.
bool switchCapabilityOff(const std::string& name, ServerCapabilities& capabilities);

// FIELD=VALUE[,FIELD=VALUE]... with the fields, in decimal bytes:
//   capacity=N   the disk capacity a bid answers
//   free=N       its free space (else the capacity less the size on disk)
//   stored=N     added to the user data stored of the server and the store
//   on-disk=N    added to the size on disk of the server and the store
// Fields not given keep what space holds. False with the reason when the
// text does not parse.
bool parseBidSpace(const std::string& text, BidSpace& space, std::string& why);

}  // namespace lodestar_test
