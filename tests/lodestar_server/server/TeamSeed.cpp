/*
 * Parses comma-separated text describing teamed stores, teamed objects and disk space, and puts
 * the parsed seeds into the store and data models. The parsers that take FIELD=VALUE lists cut
 * them with split and hand them to eachField, whose callback converts each value with small strict
 * converters. A refused field stops the parse with its text in why and can leave the output partly
 * filled, so a caller should drop it. An object has to be in the StoreModel before its data is
 * seeded, because the DataModel files the data under the Id found there.
 */
#include "TeamSeed.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <limits>
#include <vector>

#include "TestServer.h"

namespace lodestar_test {

namespace {

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part, so
// callers may read the first element without a test.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

bool decimal(const std::string& digits, uint64_t limit, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so strtoull cannot
  // overflow. The digit test is needed because strtoull by itself would accept signs, leading
  // spaces and trailing text.
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoull(digits.c_str(), nullptr, 10);
  return out <= limit;
}

bool hexadecimal(std::string digits, uint64_t& out) {
  // The text is taken by value so that a lower-case 0x prefix can be cut off; a bare "0x" is then
  // empty and refused. Sixteen digits fill exactly 64 bits.
  if (digits.rfind("0x", 0) == 0) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  out = std::strtoull(digits.c_str(), nullptr, 16);
  return true;
}

bool uuid(const std::string& digits, Uuid& out) {
  if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::strtoul(digits.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

bool flag(const std::string& text, bool& out) {
  if (text != "0" && text != "1") return false;
  out = text == "1";
  return true;
}

bool members(const std::string& text, TeamingPolicy& policy) {
  const std::vector<std::string> slots = split(text, '+');
  if (slots.size() > policy.TeamMembers.size()) return false;
  policy.NumTeamMembers = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    // A member's place in the text is its slot: "a:1:2+-+b:3:4" fills slots 0 and 2, leaves slot 1
    // as it was, and gives a count of 2, not 3.
    if (slots[i] == "-") continue;
    const std::vector<std::string> parts = split(slots[i], ':');
    uint64_t command = 0, data = 0;
    if (parts.size() != 3 || parts[0].empty() || !decimal(parts[1], 65535, command) || !decimal(parts[2], 65535, data))
      return false;
    policy.TeamMembers[i] = TeamMember{true, parts[0], uint16_t(command), uint16_t(data)};
    ++policy.NumTeamMembers;
  }
  return true;
}

bool metaBytes(const std::string& digits, Bytes& out) {
  if (digits.size() % 2 || digits.size() > 2 * kMaximumSeededMeta ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

constexpr uint64_t kMaximumSeededRuns = uint64_t(1) << 30;

// dN and hN runs: the object's size is their sum, its bytes stored the data runs'.
bool runs(const std::string& text, std::vector<TeamedObjectSeed::Run>& out, StoredObject& o) {
  out.clear();
  uint64_t total = 0, stored = 0;
  for (const std::string& part : split(text, '+')) {
    uint64_t size = 0;
    // Comparing with what is left of the cap cannot wrap, because total never passes the cap. Runs
    // of zero length are refused. As an example, "d100+h50+d10" ends with DataSize 160 and
    // DataStored 110.
    if (part.size() < 2 || (part[0] != 'd' && part[0] != 'h') || !decimal(part.substr(1), kMaximumSeededRuns, size) ||
        size == 0 || size > kMaximumSeededRuns - total)
      return false;
    out.push_back({size, part[0] == 'h'});
    total += size;
    if (part[0] == 'd') stored += size;
  }
  o.DataSize = total;
  o.DataStored = stored;
  return true;
}

bool storageMode(const std::string& text, StorageMode& mode) {
  uint64_t block = 0;
  if (text == "none") {
    mode = {0, 0};
  } else if (text == "variable") {
    mode = {1, 0};
  } else if (text.rfind("fixed:", 0) == 0 && decimal(text.substr(6), UINT32_MAX, block)) {
    mode = {2, uint32_t(block)};
  } else {
    return false;
  }
  return true;
}

bool partitions(const std::string& text, std::vector<uint16_t>& out) {
  out.clear();
  for (const std::string& part : split(text, '+')) {
    uint64_t id = 0;
    if (!decimal(part, 767, id)) return false;
    // The limit given to decimal keeps the id within 767, so the cast below loses nothing. Of
    // those ids 128 to 190, 255, 512 to 574 and 767 pass; 191 and 575 are already outside.
    if (!((id >= 128 && id < 191) || id == 255 || (id >= 512 && id < 575) || id == 767)) return false;
    out.push_back(uint16_t(id));
  }
  return true;
}

// Hands each FIELD=VALUE after the first of the fields to apply; false with
// the reason at the first field without an equals sign or that apply refuses.
bool eachField(const std::vector<std::string>& fields, std::string& why,
               const std::function<bool(const std::string&, const std::string&)>& apply) {
  for (size_t i = 1; i < fields.size(); ++i) {
    // Only the first equals sign splits, so a value may contain more: "tags=a=b" hands over "a=b".
    // An empty field, as after a trailing comma, has no equals sign and is refused.
    const size_t equals = fields[i].find('=');
    if (equals == std::string::npos || !apply(fields[i].substr(0, equals), fields[i].substr(equals + 1))) {
      why = "field \"" + fields[i] + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseTeamedObject(const std::string& text, TeamedObjectSeed& seed, std::string& why) {
  const std::vector<std::string> fields = split(text, ',');
  seed = TeamedObjectSeed{};
  // The first slash separates the two names, so the key may hold further ones: "s/a/b" is key
  // "a/b" in store "s". Neither side may be empty.
  const size_t slash = fields[0].find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == fields[0].size()) {
    why = "no STORE/KEY";
    return false;
  }
  seed.Store = fields[0].substr(0, slash);
  StoredObject& o = seed.Object;
  o.Key = fields[0].substr(slash + 1);
  ObjectTeaming& t = o.Teaming;
  return eachField(fields, why, [&](const std::string& name, const std::string& value) {
    uint64_t number = 0;
    if (name == "uuid") {
      if (!uuid(value, t.TeamedObjectUUID)) return false;
      // These copies make the order of fields matter: meta-uuid and data-uuid must follow uuid in
      // the text, or they are overwritten here. The creation field treats the member masks alike:
      // "creation=3,data-members=1" ends with a data mask of 1, the reverse order with 3.
      t.MetaLastModifiedUUID = t.DataLastModifiedUUID = t.TeamedObjectUUID;
      return true;
    }
    if (name == "creation") {
      if (!hexadecimal(value, t.CreationTeamMemberBitMask)) return false;
      t.MetaLastModifiedTeamMemberBitMask = t.DataLastModifiedTeamMemberBitMask = t.CreationTeamMemberBitMask;
      return true;
    }
    if (name == "meta-uuid") return uuid(value, t.MetaLastModifiedUUID);
    if (name == "data-uuid") return uuid(value, t.DataLastModifiedUUID);
    if (name == "meta-members") return hexadecimal(value, t.MetaLastModifiedTeamMemberBitMask);
    if (name == "data-members") return hexadecimal(value, t.DataLastModifiedTeamMemberBitMask);
    if (name == "duplication") return decimal(value, 63, t.DataSegmentDuplication);
    if (name == "tags") {
      o.Tags = value;
      std::replace(o.Tags.begin(), o.Tags.end(), '+', ' ');
      return true;
    }
    if (name == "meta") return metaBytes(value, o.Meta);
    if (name == "stored") {
      if (!decimal(value, std::numeric_limits<uint64_t>::max(), o.DataStored)) return false;
      // Both stored and runs set DataSize and DataStored, so the later of the two in the text
      // decides them; stored leaves seed.Runs alone.
      o.DataSize = o.DataStored;
      return true;
    }
    if (name == "state") {
      if (!decimal(value, 5, number)) return false;
      o.ConfigState = uint8_t(number);
      return true;
    }
    if (name == "runs") return runs(value, seed.Runs, o);
    if (name == "mode") return storageMode(value, o.Mode);
    if (name == "scratchpad") return partitions(value, seed.ScratchPartitions);
    return false;
  });
}

uint16_t seedTeamedObject(StoreModel& model, const TeamedObjectSeed& seed) {
  return model.createObject(seed.Store, seed.Object);
}

void seedTeamedObjectData(DataModel& data, const StoreModel& model, const TeamedObjectSeed& seed) {
  const auto object = model.object(seed.Store, seed.Object.Key);
  // The Id is the key under which the data is filed, so the call does nothing when the model has
  // no such object; seedTeamedObject must have succeeded first.
  if (!object) return;
  data.withObject(seed.Store, object->Id, [&](StoreData&, ObjectData& o) {
    // Only the data runs' bytes are made: holes cost nothing, so a long
    // object with little data stays cheap.
    uint64_t at = 0;
    for (const auto& run : seed.Runs) {
      if (run.Hole) {
        o.Data.punch(at, run.Size);
      } else {
        o.Data.write(at, seededBytesAt(at, size_t(run.Size), kSeededObjectSeed));
      }
      // Holes advance the offset too, so each run lands at its own place in the object:
      // "d100+h50+d10" writes at 0, punches at 100 and writes again at 150.
      at += run.Size;
    }
    for (uint16_t id : seed.ScratchPartitions) {
      // Variable-block partitions keep 64 KiB records; the fixed-block ones
      // here take 4 KiB.
      const uint32_t recordSize = id < 512 ? 65536 : 4096;
      ScratchPartition& partition = o.ScratchPad[id];
      partition.RecordSize = recordSize;
      // The partition gets one full record at offset 0, filled with the low byte of its id: 0 for
      // partition 512 and 255 for 767.
      partition.Records[0] = Bytes(recordSize, uint8_t(id));
    }
  });
}

bool parseTeamedStore(const std::string& text, TeamedStoreSeed& seed, std::string& why) {
  const std::vector<std::string> fields = split(text, ',');
  seed = TeamedStoreSeed{};
  seed.Key = fields[0];
  if (seed.Key.empty()) {
    why = "no store key";
    return false;
  }
  StoreSettings& s = seed.Settings;
  // The defaults and the teamed flag are set before the fields are applied, so fields such as
  // members or degraded change single parts of a policy that is already filled in.
  s.Teaming = defaultTeamingPolicy();
  s.Teaming.IsTeamed = true;
  return eachField(fields, why, [&](const std::string& name, const std::string& value) {
    uint64_t number = 0;
    bool ok = true;
    if (name == "uuid") {
      ok = uuid(value, s.StoreTeaming.TeamedObjectStoreUUID);
      // The last-modified UUID follows the store's own, and creation below does the same for the
      // member mask. No field sets either of them separately, unlike for objects.
      s.StoreTeaming.LastModifiedUUID = s.StoreTeaming.TeamedObjectStoreUUID;
    } else if (name == "index") {
      ok = decimal(value, 255, number);
      s.StoreTeaming.TeamMemberIndex = uint8_t(number);
    } else if (name == "members") {
      ok = members(value, s.Teaming);
    } else if (name == "creation") {
      ok = hexadecimal(value, s.StoreTeaming.CreationTeamMemberBitMask);
      s.StoreTeaming.LastModifiedTeamMemberBitMask = s.StoreTeaming.CreationTeamMemberBitMask;
    } else if (name == "description") {
      seed.Description = value;
    } else if (name == "state") {
      ok = decimal(value, 5, number);
      s.ConfigState = uint8_t(number);
    } else if (name == "online") {
      ok = flag(value, s.IsOnline);
    } else if (name == "stored") {
      ok = decimal(value, std::numeric_limits<uint64_t>::max(), s.UserDataStored);
    } else if (name == "degraded") {
      ok = flag(value, s.Teaming.AllowDegradedOperation);
    } else if (name == "add") {
      ok = flag(value, s.Teaming.AllowAddTeamMembers);
    } else if (name == "remove") {
      ok = flag(value, s.Teaming.AllowRemoveTeamMembers);
    } else if (name == "restrict") {
      ok = hexadecimal(value, s.Teaming.RestrictToTeamMemberBitMask);
    } else if (name == "duplication") {
      ok = decimal(value, 63, s.Teaming.SegmentDuplication);
    } else if (name == "quota") {
      ok = decimal(value, std::numeric_limits<uint64_t>::max(), s.UserDataSizeLimit);
    } else {
      ok = false;
    }
    return ok;
  });
}

uint16_t seedTeamedStore(StoreModel& model, const TeamedStoreSeed& seed) {
  return model.createStore(seed.Key, seed.Description, seed.Settings);
}

bool switchCapabilityOff(const std::string& name, ServerCapabilities& c) {
  // An unknown name gives nullptr and changes nothing; a known one can only be switched off here,
  // not on.
  bool* capability = name == "teaming"              ? &c.SupportTeaming
                     : name == "teaming-add"        ? &c.SupportTeamingAddTeamMembers
                     : name == "teaming-remove"     ? &c.SupportTeamingRemoveTeamMembers
                     : name == "teaming-degraded"   ? &c.SupportTeamingDegradedOperation
                     : name == "teaming-redundancy" ? &c.SupportTeamingRedundancy
                     : name == "scratch-pad-open-parent" ? &c.SupportScratchPadOpenParent
                                                    : nullptr;
  if (!capability) return false;
  *capability = false;
  return true;
}

bool parseBidSpace(const std::string& text, BidSpace& space, std::string& why) {
  std::vector<std::string> fields = split(text, ',');
  // eachField skips the first element, which holds the key in the other parsers, so a blank one is
  // put in front to keep the first real field. The space is not reset, so amounts the text does
  // not name keep their values.
  fields.insert(fields.begin(), std::string());
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  return eachField(fields, why, [&](const std::string& name, const std::string& value) {
    uint64_t number = 0;
    if (!decimal(value, most, number)) return false;
    if (name == "capacity") {
      space.DiskCapacity = number;
    } else if (name == "free") {
      space.DiskSpaceFree = number;
    } else if (name == "stored") {
      space.ExtraUserDataStored = number;
    } else if (name == "on-disk") {
      space.ExtraSizeOnDisk = number;
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace lodestar_test
