#include "VelmoraServer/Hub.hpp"

#include <boost/asio/post.hpp>

#include "Support/Uuid.hpp"

namespace server {

Hub::Registration Hub::add(Writer writer, std::optional<std::string> clientId) {
  std::string id = clientId && !clientId->empty() ? *clientId : support::uuidV4();
  auto client = std::make_shared<Client>();
  client->id = id;
  client->connection = support::uuidV4();
  client->writer = std::move(writer);
  if (auto old = clients_.find(id); old != clients_.end()) {
    // The old connection still gets what was queued for it, then its writer ends.
    old->second->finished = true;
    pump(old->second);
  }
  clients_[id] = client;
  return {id, client->connection};
}

void Hub::remove(const std::string& id, const std::string& connection) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second->connection != connection) return;
  auto client = it->second;
  clients_.erase(it);
  client->finished = true;
  pump(client);
}

void Hub::send(std::string_view type, const JSONValue& data, const std::optional<std::string>& to) {
  std::string text;
  try {
    text = JSONValue::object({{"type", JSONValue(type)}, {"data", data}}).dump();
  } catch (const JSONError&) {
    return;
  }
  auto enqueue = [this, &text](const std::shared_ptr<Client>& client) {
    if (client->queue.size() >= kQueueLimit) client->queue.pop_front();
    client->queue.push_back(text);
    pump(client);
  };
  if (to) {
    if (auto it = clients_.find(*to); it != clients_.end()) enqueue(it->second);
    return;
  }
  for (auto& [id, client] : clients_) enqueue(client);
}

void Hub::end(const std::shared_ptr<Client>& client) {
  if (client->done) return;
  client->done = true;
  client->queue.clear();
  remove(client->id, client->connection);
}

// One write at a time per client; completions come back through the event loop so that a
// writer that finishes at once cannot recurse through a long queue.
void Hub::pump(const std::shared_ptr<Client>& client) {
  if (client->writing || client->done) return;
  if (client->queue.empty()) {
    if (client->finished) end(client);
    return;
  }
  client->writing = true;
  std::string text = std::move(client->queue.front());
  client->queue.pop_front();
  client->writer(text, [this, client](bool ok) {
    boost::asio::post(executor_, [this, client, ok] {
      client->writing = false;
      if (!ok) {
        end(client);
        return;
      }
      pump(client);
    });
  });
}

}  // namespace server
