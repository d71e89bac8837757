/*
 * Keeps the test server's stores, objects and clients in memory and answers requests on them with
 * protocol status codes. The methods that look up or change the maps do so under one mutex and
 * hand back copies, while ordered(), matching() and toRecord() take no lock and rely on their
 * caller holding it. Each store caches its objects sorted by id and by UUID with their total size;
 * changes clear Order.Fresh, and the next listing, count or store record rebuilds the cache.
 * Listings come in pages: Next holds the last entry taken, Partial says that more matched, and the
 * caller passes Next back to go on.
 */
#include "Model.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <tuple>

namespace lodestar_test {

namespace {

// The length must be strictly below the capacity, and an embedded NUL is refused as well as an
// empty key.
bool validKey(const std::string& key) {
  return !key.empty() && key.size() < kStringCapacity && key.find('\0') == std::string::npos;
}

// Splits on whitespace. Repeated blanks and repeated tags collapse, so "b a  b" gives the two tags
// a and b.
std::set<std::string> tagSet(const std::string& list) {
  std::set<std::string> tags;
  std::istringstream in(list);
  for (std::string t; in >> t;) tags.insert(t);
  return tags;
}

// An empty wish list matches everything. It needs its own test because any_of over nothing would
// be false.
bool tagsMatch(const std::set<std::string>& have, const std::set<std::string>& want, bool allMatchOnly) {
  if (want.empty()) return true;
  auto has = [&](const std::string& t) { return have.count(t) != 0; };
  return allMatchOnly ? std::all_of(want.begin(), want.end(), has) : std::any_of(want.begin(), want.end(), has);
}

// Orders dates by comparing the fields from year down to second.
auto dateKey(const WireDate& d) { return std::tuple(d.Year, d.Month, d.Day, d.Hours, d.Minutes, d.Seconds); }

}  // namespace

// A blank start or end leaves that side open, and both limits are inclusive.
bool withinPeriod(const WireDate& d, const DatePeriod& p) {
  const WireDate open{};
  return (p.Start == open || dateKey(d) >= dateKey(p.Start)) && (p.End == open || dateKey(d) <= dateKey(p.End));
}

// An empty wanted value accepts anything. Otherwise it is a prefix unless exact is set: "1.2"
// accepts "1.2.7" and also "1.20", but not "1".
bool credentialMatches(const std::string& have, const std::string& want, bool exact) {
  if (want.empty()) return true;
  return exact ? have == want : have.compare(0, want.size(), want) == 0;
}

// The key is checked before the lock because that needs no shared state. Ids come from a counter
// that deleting a store does not lower, which is what lets listStores() resume after an id.
uint16_t StoreModel::createStore(const std::string& key, const std::string& description,
                                 const StoreSettings& settings) {
  if (!validKey(key)) return kStatusInvalidStoreKey;
  std::lock_guard lock(mutex_);
  if (stores_.count(key)) return kStatusDuplicateStoreKey;
  StoredStore s;
  s.Id = nextStoreId_++;
  s.Key = key;
  s.Description = description;
  s.Settings = settings;
  s.Created = s.Modified = utcDate(std::time(nullptr));
  stores_.emplace(key, std::move(s));
  return kStatusOk;
}

// When the caller passes removed, the store is moved out before the entry is erased. It is left
// untouched if the store is not found.
uint16_t StoreModel::deleteStore(const std::string& key, StoredStore* removed) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(key);
  if (s == stores_.end()) return kStatusStoreNotFound;
  if (removed) *removed = std::move(s->second);
  stores_.erase(s);
  return kStatusOk;
}

// The change runs with the lock held. Version and Modified are set after it, so they move even if
// the change altered nothing, and they override a Modified date it wrote.
uint16_t StoreModel::modifyStore(const std::string& key, const std::function<void(StoredStore&)>& change) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(key);
  if (s == stores_.end()) return kStatusStoreNotFound;
  change(s->second);
  // The change gets the whole store, its objects included, so the cached order can no longer be
  // relied on.
  s->second.Order.Fresh = false;
  ++s->second.Version;
  s->second.Modified = utcDate(std::time(nullptr));
  return kStatusOk;
}

// A key filter without ExactMatch is a prefix, so an empty one lists every store. With ids 1, 2
// and 5 and a maxCount of 2, the first page holds 1 and 2 with Partial set and a waypoint of 2,
// and the next call returns 5.
uint16_t StoreModel::listStores(const KeyFilter& filter, const ListHandle& from, size_t maxCount,
                                StorePage& page) const {
  page = StorePage{};
  page.Next = from;
  std::lock_guard lock(mutex_);
  std::vector<const StoredStore*> matches;
  for (const auto& [key, s] : stores_) {
    const bool keyMatches = filter.ExactMatch ? key == filter.Key : key.compare(0, filter.Key.size(), filter.Key) == 0;
    if (keyMatches && s.Id > from.WaypointID) matches.push_back(&s);
  }
  // The map does not iterate in id order, but the waypoint is an id, so without this sort a page
  // could skip stores with lower ids.
  std::sort(matches.begin(), matches.end(), [](auto* a, auto* b) { return a->Id < b->Id; });
  for (const StoredStore* s : matches) {
    // Tested before adding, so a listing that fits exactly is not marked partial.
    if (page.Stores.size() == maxCount) {
      page.Partial = true;
      break;
    }
    page.Stores.push_back({toRecord(*s), s->Settings.Properties});
    page.Next.WaypointID = s->Id;
    page.Next.WaypointUUID = s->Settings.StoreTeaming.TeamedObjectStoreUUID;
  }
  // Reached when there was a match but maxCount is 0. No match at all is an empty page with
  // kStatusOk.
  if (page.Stores.empty() && page.Partial) return kStatusListBufferTooSmall;
  return kStatusOk;
}

std::vector<std::string> StoreModel::storeKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [k, s] : stores_) keys.push_back(k);
  return keys;
}

// The object is taken by value and its Id is overwritten from the store's own counter. Dates left
// blank are filled in: Created with the current time, the two modification dates with Created.
uint16_t StoreModel::createObject(const std::string& store, StoredObject object, uint64_t* id) {
  if (!validKey(object.Key) || object.Tags.size() >= kTagListCapacity) return kStatusInvalidObjectKey;
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  if (s->second.Objects.count(object.Key)) return kStatusDuplicateObjectKey;
  object.Id = s->second.NextObjectId++;
  if (id) *id = object.Id;
  if (object.Created == WireDate{}) object.Created = utcDate(std::time(nullptr));
  if (object.MetaModified == WireDate{}) object.MetaModified = object.Created;
  if (object.DataModified == WireDate{}) object.DataModified = object.Created;
  // Copied out first, because the object that holds the key is itself moved into the map by the
  // next call.
  std::string key = object.Key;
  s->second.Objects.emplace(std::move(key), std::move(object));
  s->second.Order.Fresh = false;
  return kStatusOk;
}

// Reads the number after an "Immutable" tag, which must stand at the start of the list or follow a
// space. No such tag, no digits, or other characters straight after the digits all give 0, so
// "Immutable 12x" counts as not immutable.
uint64_t immutableUntil(const std::string& tags) {
  static constexpr std::string_view kTag = "Immutable ";
  size_t at = 0;
  if (tags.rfind(kTag, 0) == 0) {
    at = kTag.size();
  } else if (const size_t found = tags.find(" Immutable "); found != std::string::npos) {
    // Steps over the space in front and the tag itself: in "a Immutable 120" the match is at 1, so
    // the digits start at 1 + 1 + 10 = 12.
    at = found + 1 + kTag.size();
  } else {
    return 0;
  }
  uint64_t until = 0;
  const size_t first = at;
  for (; at < tags.size() && tags[at] >= '0' && tags[at] <= '9'; ++at) {
    const uint64_t digit = uint64_t(tags[at] - '0');
    // The limit is tested before multiplying, so the value sticks at UINT64_MAX instead of
    // wrapping. After 1844674407370955161 a 5 still fits and a 6 saturates.
    until = until > (UINT64_MAX - digit) / 10 ? UINT64_MAX : until * 10 + digit;
  }
  // A number must have at least one digit and end at a space or at the end of the list.
  if (at == first || (at < tags.size() && tags[at] != ' ')) return 0;
  return until;
}

// The veto sees the object under the same lock that covers the erase, so nothing can change in
// between. Any nonzero status it returns is passed on and the object stays.
uint16_t StoreModel::deleteObject(const std::string& store, const std::string& key, StoredObject* removed,
                                  const std::function<uint16_t(const StoredObject&)>& veto) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  auto o = s->second.Objects.find(key);
  if (o == s->second.Objects.end()) return kStatusObjectNotFound;
  if (veto)
    if (const uint16_t st = veto(o->second)) return st;
  if (removed) *removed = std::move(o->second);
  s->second.Objects.erase(o);
  s->second.Order.Fresh = false;
  return kStatusOk;
}

// Returns a copy, which stays valid after the lock is released and the stored object changes.
std::optional<StoredObject> StoreModel::object(const std::string& store, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return std::nullopt;
  auto o = s->second.Objects.find(key);
  if (o == s->second.Objects.end()) return std::nullopt;
  return o->second;
}

uint16_t StoreModel::updateObject(const std::string& store, const std::string& key,
                                  const std::function<void(StoredObject&)>& change) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  auto o = s->second.Objects.find(key);
  if (o == s->second.Objects.end()) return kStatusObjectNotFound;
  change(o->second);
  o->second.Key = key;  // the key is the map's; a change may not move it
  // A change may alter the data size or the team UUID, and both feed the cached order.
  s->second.Order.Fresh = false;
  return kStatusOk;
}

namespace {

// An object filter with its tag lists split once for the whole listing.
class ObjectFilter {
 public:
  // Keeps a reference to the filter, so the filter must outlive this object.
  explicit ObjectFilter(const ObjectListFilter& filter)
      : filter_(filter), wanted_(tagSet(filter.Tags.TagList)), unwanted_(tagSet(filter.NegativeTags.TagList)) {}
  // The key test comes first, as it needs no splitting of tags. AllMatchOnly governs the wanted
  // tags, while a single unwanted tag is enough to reject an object. The creator's three fields
  // share one ExactMatch flag.
  bool passes(const StoredObject& o) const {
    const KeyFilter& key = filter_.Key;
    if (key.ExactMatch ? o.Key != key.Key : o.Key.compare(0, key.Key.size(), key.Key) != 0) return false;
    // An object's tags are read only when a tag filter asks about them.
    if (!wanted_.empty() || !unwanted_.empty()) {
      const auto have = tagSet(o.Tags);
      if (!tagsMatch(have, wanted_, filter_.Tags.AllMatchOnly)) return false;
      if (std::any_of(unwanted_.begin(), unwanted_.end(), [&](const std::string& t) { return have.count(t); }))
        return false;
    }
    if (!withinPeriod(o.Created, filter_.Created) || !withinPeriod(o.MetaModified, filter_.Modified)) return false;
    const ClientCredentialsFilter& by = filter_.CreatedBy;
    return credentialMatches(o.CreatedBy.Vendor, by.Vendor, by.ExactMatch) &&
           credentialMatches(o.CreatedBy.ProductVersion, by.ProductVersion, by.ExactMatch) &&
           credentialMatches(o.CreatedBy.Identifier, by.Identifier, by.ExactMatch);
  }

 private:
  const ObjectListFilter& filter_;
  const std::set<std::string> wanted_, unwanted_;
};

const Uuid& uuidOf(const StoredObject* o) { return o->Teaming.TeamedObjectUUID; }

}  // namespace

// Rebuilds the cache if it is stale, even though the store is const. The vectors point at objects
// inside the map, so any code that adds, removes or alters objects must clear Fresh.
const ObjectOrder& StoreModel::ordered(const StoredStore& s) {
  ObjectOrder& order = s.Order;
  if (order.Fresh) return order;
  order.ById.clear();
  order.UserDataSize = 0;
  for (const auto& [k, o] : s.Objects) {
    order.ById.push_back(&o);
    order.UserDataSize += o.DataSize;
  }
  std::sort(order.ById.begin(), order.ById.end(), [](auto* a, auto* b) { return a->Id < b->Id; });
  // Starting from the id order and sorting stably keeps objects with the same UUID in id order.
  // That includes all objects whose UUID is zero.
  order.ByUuid = order.ById;
  std::stable_sort(order.ByUuid.begin(), order.ByUuid.end(),
                   [](auto* a, auto* b) { return uuidOf(a) < uuidOf(b); });
  order.Fresh = true;
  return order;
}

// The pointers refer to objects in the store, so they may be used only while the caller still
// holds the lock.
std::vector<const StoredObject*> StoreModel::matching(const StoredStore& s, const ObjectListFilter& filter,
                                                      uint64_t afterId) const {
  const ObjectFilter wanted(filter);
  std::vector<const StoredObject*> matches;
  for (const StoredObject* o : ordered(s).ById)
    if (o->Id > afterId && wanted.passes(*o)) matches.push_back(o);
  return matches;
}

// A zero waypoint means the listing starts from the beginning. Going up, the waypoint's own UUID
// is left out; going down, it is included. listObjects() cuts its ranges by the same rule.
bool pastUuidWaypoint(const Uuid& uuid, const ListHandle& from, bool increasing) {
  if (from.WaypointUUID == Uuid{}) return true;
  return increasing ? uuid > from.WaypointUUID : uuid <= from.WaypointUUID;
}

// Picks a start in one of the cached orders by binary search and feeds objects to take() until it
// refuses one. The increasing flag matters for UUID order alone; id order always goes up. On an
// unknown store the page is empty and Next equals the handle passed in.
uint16_t StoreModel::listObjects(const std::string& store, const ObjectListFilter& filter, const ListHandle& from,
                                 size_t maxCount, size_t metaCapacity, ObjectPage& page, bool increasing) const {
  page = ObjectPage{};
  page.Next = from;
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  const ObjectOrder& order = ordered(s->second);
  const ObjectFilter wanted(filter);
  // Bounded by the number of objects, so a huge maxCount does not reserve a huge page.
  page.Objects.reserve(std::min(maxCount, order.ById.size()));
  size_t metaUsed = 0;
  // False once the page is full: the next match makes it partial.
  auto take = [&](const StoredObject* o) {
    if (!wanted.passes(*o)) return true;
    // metaUsed never exceeds metaCapacity, so the subtraction cannot wrap. With a capacity of 100
    // and 60 used, an object with 40 bytes of metadata fits and one with 41 ends the page.
    if (page.Objects.size() == maxCount || o->Meta.size() > metaCapacity - metaUsed) {
      page.Partial = true;
      return false;
    }
    metaUsed += o->Meta.size();
    page.Objects.push_back(*o);
    page.Next.WaypointID = o->Id;
    page.Next.WaypointUUID = o->Teaming.TeamedObjectUUID;
    return true;
  };
  const auto& byUuid = order.ByUuid;
  const bool fromStart = from.WaypointUUID == Uuid{};
  // Finds the first object whose UUID is greater than the waypoint's: the start of an increasing
  // listing and the end of a decreasing one.
  const auto afterWaypoint = [&] {
    return std::upper_bound(byUuid.begin(), byUuid.end(), from.WaypointUUID,
                            [](const Uuid& u, const StoredObject* o) { return u < uuidOf(o); });
  };
  if (!from.OrderedByUUID) {
    // Starts at the first id above the waypoint, so the search works even if the waypoint's object
    // has since been deleted.
    auto it = std::upper_bound(order.ById.begin(), order.ById.end(), from.WaypointID,
                               [](uint64_t id, const StoredObject* o) { return id < o->Id; });
    while (it != order.ById.end() && take(*it)) ++it;
  } else if (increasing) {
    auto it = fromStart ? byUuid.begin() : afterWaypoint();
    while (it != byUuid.end() && take(*it)) ++it;
  } else {
    // UUIDs at or below the waypoint, the largest first; the objects of one
    // UUID in id order.
    auto end = fromStart ? byUuid.end() : afterWaypoint();
    // Each round takes the last UUID group before end, walks it forwards, then moves end to the
    // group's start. For A with id 1, B with ids 2 and 4, and C with id 3, the order is 3, 2, 4,
    // 1.
    while (end != byUuid.begin()) {
      const auto group = std::lower_bound(byUuid.begin(), end, uuidOf(*(end - 1)),
                                          [](const StoredObject* o, const Uuid& u) { return uuidOf(o) < u; });
      for (auto it = group; it != end; ++it)
        if (!take(*it)) goto done;
      end = group;
    }
  done:;
  }
  // The first match did not fit, either because maxCount is 0 or because its metadata alone
  // exceeds the capacity. Repeating the call with the same limits would not get any further.
  if (page.Objects.empty() && page.Partial) return kStatusListBufferTooSmall;
  return kStatusOk;
}

// Fills in a full filter from the key and tag parts, leaves its other fields at their defaults,
// and uses the default direction.
uint16_t StoreModel::listObjects(const std::string& store, const KeyFilter& key, const TagListFilter& tags,
                                 const TagListFilter& negativeTags, const ListHandle& from, size_t maxCount,
                                 size_t metaCapacity, ObjectPage& page) const {
  ObjectListFilter filter;
  filter.Key = key;
  filter.Tags = tags;
  filter.NegativeTags = negativeTags;
  return listObjects(store, filter, from, maxCount, metaCapacity, page);
}

// The count is set to 0 before anything can fail. The filter rules are those of listObjects(),
// without page limits.
uint16_t StoreModel::countObjects(const std::string& store, const ObjectListFilter& filter, uint64_t& count) const {
  count = 0;
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  count = matching(s->second, filter, 0).size();
  return kStatusOk;
}

// The lock must cover toRecord(), which may rebuild the store's cached order.
std::optional<ObjectStoreRecord> StoreModel::storeRecord(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(key);
  if (s == stores_.end()) return std::nullopt;
  return toRecord(s->second);
}

// The identifier follows the same rules as store and object keys. The client's id is drawn from a
// rising counter that listClients() uses as its waypoint.
uint16_t StoreModel::createClient(const ClientPermissions& p, const std::string& password) {
  if (!validKey(p.ClientIdentifier)) return kStatusInvalidClientIdentifier;
  if (password.empty()) return kStatusInvalidClientPassword;
  std::lock_guard lock(mutex_);
  if (clients_.count(p.ClientIdentifier)) return kStatusDuplicateClientIdentifier;
  clients_.emplace(p.ClientIdentifier, ClientEntry{nextClientId_++, p, password});
  return kStatusOk;
}

uint16_t StoreModel::modifyClient(const ClientPermissions& p) {
  std::lock_guard lock(mutex_);
  auto c = clients_.find(p.ClientIdentifier);
  if (c == clients_.end()) return kStatusInvalidClientIdentifier;
  // Replaces the permissions as a whole, while the id and password stay. The identifier cannot
  // change this way, since it is what the entry was found by.
  c->second.Permissions = p;
  return kStatusOk;
}

// An empty password is refused before the lookup, so it is reported even for an unknown client.
uint16_t StoreModel::setClientPassword(const std::string& identifier, const std::string& password) {
  if (password.empty()) return kStatusInvalidClientPassword;
  std::lock_guard lock(mutex_);
  auto c = clients_.find(identifier);
  if (c == clients_.end()) return kStatusInvalidClientIdentifier;
  c->second.Password = password;
  return kStatusOk;
}

uint16_t StoreModel::deleteClient(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (!clients_.erase(identifier)) return kStatusInvalidClientIdentifier;
  // A client that is gone is permitted on no store.
  for (auto& [key, s] : stores_) std::erase(s.PermittedClients, identifier);
  return kStatusOk;
}

std::optional<ClientEntry> StoreModel::client(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto c = clients_.find(identifier);
  if (c == clients_.end()) return std::nullopt;
  return c->second;
}

// Pages as listStores() does: entries above the waypoint are collected and sorted by id, and
// Partial is set when one more match is left over.
uint16_t StoreModel::listClients(const ListHandle& from, size_t maxCount, Page<ClientPermissions>& page) const {
  page = Page<ClientPermissions>{};
  page.Next = from;
  std::lock_guard lock(mutex_);
  std::vector<const ClientEntry*> matches;
  for (const auto& [id, c] : clients_)
    if (c.Id > from.WaypointID) matches.push_back(&c);
  std::sort(matches.begin(), matches.end(), [](auto* a, auto* b) { return a->Id < b->Id; });
  for (const ClientEntry* c : matches) {
    if (page.Entries.size() == maxCount) {
      page.Partial = true;
      break;
    }
    page.Entries.push_back(c->Permissions);
    page.Next.WaypointID = c->Id;
  }
  if (page.Entries.empty() && page.Partial) return kStatusListBufferTooSmall;
  return kStatusOk;
}

// The store is checked first, so an unknown store is reported even when the client is unknown too.
// One lock covers the client check and the insertion, so deleteClient() cannot run in between and
// leave a dead identifier on the list.
uint16_t StoreModel::permitClient(const std::string& store, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  if (!clients_.count(identifier)) return kStatusInvalidClientIdentifier;
  auto& ids = s->second.PermittedClients;
  if (std::find(ids.begin(), ids.end(), identifier) != ids.end()) return kStatusDuplicateClientIdentifier;
  ids.push_back(identifier);
  return kStatusOk;
}

uint16_t StoreModel::forbidClient(const std::string& store, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  // erase returns how many entries it removed; 0 means the client was not permitted on this store.
  return std::erase(s->second.PermittedClients, identifier) ? kStatusOk : kStatusInvalidClientIdentifier;
}

// Here the waypoint is a position in the list, not an id. With three clients and a maxCount of 2,
// the first page ends with a waypoint of 2 and the next starts at index 2, the third client.
uint16_t StoreModel::listStoreClients(const std::string& store, const ListHandle& from, size_t maxCount,
                                      Page<std::string>& page) const {
  page = Page<std::string>{};
  page.Next = from;
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return kStatusStoreNotFound;
  const auto& ids = s->second.PermittedClients;
  // The minimum turns a waypoint beyond the end of the list into an empty page with kStatusOk.
  for (size_t i = std::min<uint64_t>(from.WaypointID, ids.size()); i < ids.size(); ++i) {
    if (page.Entries.size() == maxCount) {
      page.Partial = true;
      break;
    }
    page.Entries.push_back(ids[i]);
    page.Next.WaypointID = i + 1;
  }
  if (page.Entries.empty() && page.Partial) return kStatusListBufferTooSmall;
  return kStatusOk;
}

// Combines the store's own fields, its settings and figures taken from its objects. The caller
// must hold the lock, because the last of these can rebuild the cache.
ObjectStoreRecord StoreModel::toRecord(const StoredStore& s) {
  ObjectStoreRecord r;
  const StoreSettings& p = s.Settings;
  r.Id = s.Id;
  r.Key = s.Key;
  r.Description = s.Description;
  r.Version = s.Version;
  r.SecureEraseOverwriteCount = p.SecureEraseOverwriteCount;
  r.CreationDateUTC = s.Created;
  r.LastModifiedDateUTC = s.Modified;
  r.BandwidthMode = p.BandwidthMode;
  r.UserDataSizeLimit = p.UserDataSizeLimit;
  r.DedupedDataSizeOnDiskLimit = p.DedupedDataSizeOnDiskLimit;
  r.DataJobRetentionDays = p.DataJobRetentionDays;
  r.OriginCopyJobRetentionDays = p.OriginCopyJobRetentionDays;
  r.DestinationCopyJobRetentionDays = p.DestinationCopyJobRetentionDays;
  r.IsStoreEncrypted = p.IsStoreEncrypted;
  r.Teaming = p.Teaming;
  r.StoreTeaming = p.StoreTeaming;
  r.ConfigState = p.ConfigState;
  r.IsOnline = p.IsOnline;
  r.UserDataStored = p.UserDataStored;
  r.NumObjects = s.Objects.size();
  // The sum is kept with the sorted order, so repeated store records do not add up all the objects
  // again.
  r.UserDataSize = ordered(s).UserDataSize;
  return r;
}

// The record carries the size and offset of the metadata but not its bytes. The caller chooses the
// offset, as it depends on where the metadata is placed.
ObjectRecord StoreModel::toRecord(const StoredObject& o, uint32_t metaOffset) {
  ObjectRecord r;
  r.Id = o.Id;
  r.ConfigState = o.ConfigState;
  r.Key = o.Key;
  r.Version = o.Version;
  r.DataSize = o.DataSize;
  r.DataStored = o.DataStored;
  r.CreationDateUTC = o.Created;
  r.MetaLastModifiedDateUTC = o.MetaModified;
  r.DataLastModifiedDateUTC = o.DataModified;
  r.Mode = o.Mode;
  r.TagList = o.Tags;
  r.MetaSize = uint32_t(o.Meta.size());
  r.MetaOffset = metaOffset;
  r.Teaming = o.Teaming;
  return r;
}

}  // namespace lodestar_test
