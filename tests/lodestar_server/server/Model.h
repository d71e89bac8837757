// The in-memory stores and objects behind the test server's command
// handlers. Results are protocol statuses, so handlers pass them on as they are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Records.h"

namespace lodestar_test {

inline constexpr uint16_t kStatusOk = 0;
inline constexpr uint16_t kStatusInvalidClientIdentifier = 2063;
inline constexpr uint16_t kStatusInvalidClientPassword = 2064;
inline constexpr uint16_t kStatusDuplicateClientIdentifier = 2066;
inline constexpr uint16_t kStatusListBufferTooSmall = 2104;
inline constexpr uint16_t kStatusInvalidListIncreasingOrder = 2105;
inline constexpr uint16_t kStatusInvalidStoreKey = 2200;
inline constexpr uint16_t kStatusDuplicateStoreKey = 2201;
inline constexpr uint16_t kStatusInvalidWritePolicy = 2204;
inline constexpr uint16_t kStatusStoreNotFound = 2210;
inline constexpr uint16_t kStatusInvalidTeamingPolicy = 2212;
inline constexpr uint16_t kStatusInvalidStoreTeaming = 2213;
inline constexpr uint16_t kStatusInvalidSecureEraseCount = 2215;
inline constexpr uint16_t kStatusInvalidObjectKey = 2300;
inline constexpr uint16_t kStatusDuplicateObjectKey = 2301;
inline constexpr uint16_t kStatusInvalidStorageMode = 2303;
inline constexpr uint16_t kStatusInvalidMeta = 2306;
inline constexpr uint16_t kStatusObjectLockFailed = 2308;
inline constexpr uint16_t kStatusObjectNotFound = 2309;
inline constexpr uint16_t kStatusInvalidObjectTeaming = 2311;
inline constexpr uint16_t kStatusInvalidBlackoutPolicy = 2030;
inline constexpr uint16_t kStatusInvalidThrottlePolicy = 2031;
inline constexpr uint16_t kStatusInvalidOriginCopySessionsLimit = 2032;
inline constexpr uint16_t kStatusInvalidDataSessionsLimit = 2033;

// Filter rules every listing shares: a date within a period whose zero
// dates leave that end open; a credential string that is empty (any), equal,
// or without exactMatch a prefix.
bool withinPeriod(const WireDate& d, const DatePeriod& p);
bool credentialMatches(const std::string& have, const std::string& want, bool exact);

// Listings in teaming-UUID order, asked for by a member handle with
// OrderedByUUID set: UUIDs compare bytewise, first byte most significant. A
// blank WaypointUUID starts at the first UUID (ascending) or the last
// (descending). Otherwise ascending continues strictly after the waypoint and
// descending at or below it: the teaming layer sends the last UUID it took
// minus one.
bool pastUuidWaypoint(const Uuid& uuid, const ListHandle& from, bool increasing);
// Keeps the entries (in id order) past the handle's waypoint, in UUID order;
// entries of one UUID stay in id order.
template <class T, class UuidOf>
void orderByUuid(std::vector<T>& entries, const ListHandle& from, bool increasing, UuidOf uuidOf) {
  std::erase_if(entries, [&](const T& e) { return !pastUuidWaypoint(uuidOf(e), from, increasing); });
  std::stable_sort(entries.begin(), entries.end(), [&](const T& a, const T& b) {
    return increasing ? uuidOf(a) < uuidOf(b) : uuidOf(b) < uuidOf(a);
  });
}

// The date (seconds since 1970) up to which an object's "Immutable N" tag
// locks it: the tag list starts with it or holds it after a space, N
// followed by a space or the end; 0 without such a tag.
uint64_t immutableUntil(const std::string& tags);

struct StoredObject {
  uint64_t Id = 0;
  uint8_t ConfigState = 3;
  std::string Key;
  uint64_t Version = 1, DataSize = 0, DataStored = 0;
  WireDate Created, MetaModified, DataModified;
  StorageMode Mode;
  std::string Tags;  // space-separated
  Bytes Meta;
  ObjectTeaming Teaming;
  ClientCredentialsFilter CreatedBy;  // the creating client; ExactMatch unused
};

// What a client sets on a store, and the teaming identity the server keeps.
struct StoreSettings {
  uint8_t BandwidthMode = 2;  // both, high bandwidth by default
  uint64_t UserDataSizeLimit = 0, DedupedDataSizeOnDiskLimit = 0;
  uint64_t DataJobRetentionDays = 30, OriginCopyJobRetentionDays = 30, DestinationCopyJobRetentionDays = 30;
  bool IsStoreEncrypted = false;
  uint16_t SecureEraseOverwriteCount = 0;
  std::string DedupeStoreName;
  TeamingPolicy Teaming;
  ObjectStoreTeaming StoreTeaming;
  StoreProperties Properties;
  // What a seeded member store reports of its state: a team's members may
  // disagree (tests/lodestar_server/server/TeamSeed.h).
  uint8_t ConfigState = 3;  // configured
  bool IsOnline = true;
  uint64_t UserDataStored = 0;
};

// A store's objects in the listing orders and the sum of their sizes, built
// by the first listing after a change, so that a page costs its own entries
// and not a scan and sort of the whole store. A copy starts stale: its
// pointers would be the original's.
struct ObjectOrder {
  ObjectOrder() = default;
  ObjectOrder(const ObjectOrder&) {}
  ObjectOrder& operator=(const ObjectOrder&) {
    Fresh = false;
    return *this;
  }
  bool Fresh = false;
  std::vector<const StoredObject*> ById;    // ascending id
  std::vector<const StoredObject*> ByUuid;  // ascending teamed UUID, one UUID's objects by id
  uint64_t UserDataSize = 0;
};

struct StoredStore {
  uint64_t Id = 0;
  std::string Key, Description;
  uint64_t Version = 1;
  WireDate Created, Modified;
  StoreSettings Settings;
  std::vector<std::string> PermittedClients;  // identifiers, in the order they were added
  uint64_t NextObjectId = 1;
  std::map<std::string, StoredObject> Objects;  // by key
  mutable ObjectOrder Order;                     // of Objects; every change of them makes it stale
};

struct StoreEntry {
  ObjectStoreRecord Record;
  StoreProperties Properties;
};
struct StorePage {
  std::vector<StoreEntry> Stores;
  ListHandle Next;
  bool Partial = false;
};

struct ClientEntry {
  uint64_t Id = 0;
  ClientPermissions Permissions;
  std::string Password;  // as the client sent it (hashed); never logged
};
// A page of a listing by position: the handle's waypoint is the id of the
// last entry returned (client entries), or the count already returned
// (identifiers of a store).
template <class T>
struct Page {
  std::vector<T> Entries;
  ListHandle Next;
  bool Partial = false;
};

struct ObjectPage {
  std::vector<StoredObject> Objects;
  ListHandle Next;
  bool Partial = false;
};

class StoreModel {
 public:
  uint16_t createStore(const std::string& key, const std::string& description = {}, const StoreSettings& settings = {});
  // The store as it was before it went, through removed when given.
  uint16_t deleteStore(const std::string& key, StoredStore* removed = nullptr);
  // Applies the change, then moves the store's version and modification date on.
  uint16_t modifyStore(const std::string& key, const std::function<void(StoredStore&)>& change);
  std::vector<std::string> storeKeys() const;
  // One page of stores in id order after the handle's waypoint, at most
  // maxCount; the key filter is an exact key or a prefix (empty: all).
  uint16_t listStores(const KeyFilter& filter, const ListHandle& from, size_t maxCount, StorePage& page) const;

  // Stamps the object with an id (through id when given) and the current
  // dates unless they are set.
  uint16_t createObject(const std::string& store, StoredObject object, uint64_t* id = nullptr);
  // The object as it was before it went, through removed when given. A veto
  // that answers a status keeps the object and is the result.
  uint16_t deleteObject(const std::string& store, const std::string& key, StoredObject* removed = nullptr,
                        const std::function<uint16_t(const StoredObject&)>& veto = {});
  std::optional<StoredObject> object(const std::string& store, const std::string& key) const;
  uint16_t updateObject(const std::string& store, const std::string& key,
                        const std::function<void(StoredObject&)>& change);

  // One page in id order after the handle's waypoint (in teaming-UUID order,
  // ascending or not, when the handle asks for it): at most maxCount
  // objects whose meta bytes together fit metaCapacity. Key filter: exact
  // key, or key prefix; tags: all or any of them, none of the negative ones;
  // dates within the periods that are set (a zero date leaves that end
  // open); the creator's non-empty credential strings, exact or as prefixes.
  uint16_t listObjects(const std::string& store, const ObjectListFilter& filter, const ListHandle& from,
                       size_t maxCount, size_t metaCapacity, ObjectPage& page, bool increasing = true) const;
  uint16_t listObjects(const std::string& store, const KeyFilter& key, const TagListFilter& tags,
                       const TagListFilter& negativeTags, const ListHandle& from, size_t maxCount, size_t metaCapacity,
                       ObjectPage& page) const;
  uint16_t countObjects(const std::string& store, const ObjectListFilter& filter, uint64_t& count) const;

  // The client permissions table and the identifiers permitted per store.
  uint16_t createClient(const ClientPermissions& p, const std::string& password);
  uint16_t modifyClient(const ClientPermissions& p);
  uint16_t setClientPassword(const std::string& identifier, const std::string& password);
  uint16_t deleteClient(const std::string& identifier);
  std::optional<ClientEntry> client(const std::string& identifier) const;
  uint16_t listClients(const ListHandle& from, size_t maxCount, Page<ClientPermissions>& page) const;
  uint16_t permitClient(const std::string& store, const std::string& identifier);
  uint16_t forbidClient(const std::string& store, const std::string& identifier);
  uint16_t listStoreClients(const std::string& store, const ListHandle& from, size_t maxCount,
                            Page<std::string>& page) const;

  static ObjectRecord toRecord(const StoredObject& o, uint32_t metaOffset);
  static ObjectStoreRecord toRecord(const StoredStore& s);
  // The store as the ObjectStore record describes it; nullopt when absent.
  std::optional<ObjectStoreRecord> storeRecord(const std::string& key) const;

 private:
  // Objects of the store that pass the filter, in id order; under mutex_.
  std::vector<const StoredObject*> matching(const StoredStore& s, const ObjectListFilter& filter,
                                            uint64_t afterId) const;
  // The store's Order, rebuilt when stale; under mutex_.
  static const ObjectOrder& ordered(const StoredStore& s);

  mutable std::mutex mutex_;
  std::map<std::string, StoredStore> stores_;
  uint64_t nextStoreId_ = 1;
  std::map<std::string, ClientEntry> clients_;  // by identifier
  uint64_t nextClientId_ = 1;
};

}  // namespace lodestar_test
