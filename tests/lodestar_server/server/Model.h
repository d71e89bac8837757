// The in-memory stores and objects behind the test server's command
// handlers. Results are protocol statuses, so handlers pass them on as they are.
#pragma once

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
inline constexpr uint16_t kStatusListBufferTooSmall = 2104;
inline constexpr uint16_t kStatusInvalidListIncreasingOrder = 2105;
inline constexpr uint16_t kStatusInvalidStoreKey = 2200;
inline constexpr uint16_t kStatusDuplicateStoreKey = 2201;
inline constexpr uint16_t kStatusStoreNotFound = 2210;
inline constexpr uint16_t kStatusInvalidObjectKey = 2300;
inline constexpr uint16_t kStatusDuplicateObjectKey = 2301;
inline constexpr uint16_t kStatusInvalidStorageMode = 2303;
inline constexpr uint16_t kStatusInvalidMeta = 2306;
inline constexpr uint16_t kStatusObjectNotFound = 2309;
inline constexpr uint16_t kStatusInvalidObjectTeaming = 2311;
inline constexpr uint16_t kStatusInvalidBlackoutPolicy = 2030;
inline constexpr uint16_t kStatusInvalidThrottlePolicy = 2031;
inline constexpr uint16_t kStatusInvalidOriginCopySessionsLimit = 2032;
inline constexpr uint16_t kStatusInvalidDataSessionsLimit = 2033;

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

struct StoredStore {
  uint64_t Id = 0;
  std::string Key, Description;
  WireDate Created, Modified;
  uint64_t NextObjectId = 1;
  std::map<std::string, StoredObject> Objects;  // by key
};

struct ObjectPage {
  std::vector<StoredObject> Objects;
  ListHandle Next;
  bool Partial = false;
};

class StoreModel {
 public:
  uint16_t createStore(const std::string& key, const std::string& description = {});
  uint16_t deleteStore(const std::string& key);
  std::vector<std::string> storeKeys() const;

  // Stamps the object with an id and the current dates unless they are set.
  uint16_t createObject(const std::string& store, StoredObject object);
  // The object as it was before it went, through removed when given.
  uint16_t deleteObject(const std::string& store, const std::string& key, StoredObject* removed = nullptr);
  std::optional<StoredObject> object(const std::string& store, const std::string& key) const;
  uint16_t updateObject(const std::string& store, const std::string& key,
                        const std::function<void(StoredObject&)>& change);

  // One page in id order after the handle's waypoint: at most maxCount
  // objects whose meta bytes together fit metaCapacity. Key filter: exact
  // key, or key prefix; tags: all or any of them, none of the negative ones;
  // dates within the periods that are set (a zero date leaves that end
  // open); the creator's non-empty credential strings, exact or as prefixes.
  uint16_t listObjects(const std::string& store, const ObjectListFilter& filter, const ListHandle& from,
                       size_t maxCount, size_t metaCapacity, ObjectPage& page) const;
  uint16_t listObjects(const std::string& store, const KeyFilter& key, const TagListFilter& tags,
                       const TagListFilter& negativeTags, const ListHandle& from, size_t maxCount, size_t metaCapacity,
                       ObjectPage& page) const;
  uint16_t countObjects(const std::string& store, const ObjectListFilter& filter, uint64_t& count) const;

  static ObjectRecord toRecord(const StoredObject& o, uint32_t metaOffset);
  // The store as the ObjectStore record describes it; nullopt when absent.
  std::optional<ObjectStoreRecord> storeRecord(const std::string& key) const;

 private:
  // Objects of the store that pass the filter, in id order; under mutex_.
  std::vector<const StoredObject*> matching(const StoredStore& s, const ObjectListFilter& filter,
                                            uint64_t afterId) const;

  mutable std::mutex mutex_;
  std::map<std::string, StoredStore> stores_;
  uint64_t nextStoreId_ = 1;
};

}  // namespace lodestar_test
