// Streams on the connection engine: ngtcp2's stream callbacks, handing buffered stream data to ngtcp2, and
// ending every stream wait when the connection ends. Everything here runs with the endpoint's mutex held.
#include "pemu/quic/net/core.hpp"
#include "pemu/quic/net/frame_scan.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace pemu::quic::net::detail {

namespace {

constexpr std::size_t kMaxIov = 16;
constexpr std::size_t kBatch = 16;  // datagrams per send

// The connection whose packet is being read on this thread: the decrypt callback has no user data.
thread_local ConnState* tl_reading = nullptr;

std::shared_ptr<StreamRec> find(ConnState& c, std::int64_t id) {
  const auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

int kind_of(std::int64_t id) { return (id & 2) ? 1 : 0; }

// The record of a peer's stream. The first news of a stream opens every lower one of its kind too (the peer
// opened them first): they are accepted in id order even when their own first frame is still held by flow
// control, so that a stream the application waits for never queues behind one the peer cannot send yet.
// ngtcp2 learns of such a stream with its first frame.
std::shared_ptr<StreamRec> peer_stream(ConnState& c, std::int64_t id) {
  if (auto st = find(c, id)) return st;
  const bool ours = (id & 1) == (c.side == Side::Acceptor ? 1 : 0);
  if (ours) return nullptr;
  const int kind = kind_of(id);
  const auto index = static_cast<std::uint64_t>(id) >> 2;
  if (index < c.peer_opened[kind]) return nullptr;  // retired already
  for (std::uint64_t i = c.peer_opened[kind]; i <= index; ++i) {
    auto st = std::make_shared<StreamRec>();
    st->id = static_cast<std::int64_t>(i * 4) + (id & 3);
    st->can_recv = true;
    st->can_send = kind == 0;
    c.streams.emplace(st->id, std::move(st));
  }
  c.peer_opened[kind] = index + 1;
  c.accept_waiters[kind].wake_all();
  return find(c, id);
}

// Appends a frame's bytes to the stream's last block while it has room; a new block has twice the room of the one
// before (from 4 KiB up to 64 KiB), so that a stream of small messages holds little and a bulk one allocates
// once per 64 KiB instead of once per frame.
void append_received(StreamRec& st, const std::uint8_t* data, std::size_t len) {
  constexpr std::size_t kFirstBlock = 4 * 1024;
  constexpr std::size_t kMaxBlock = 64 * 1024;
  if (st.in.empty() || st.in.back()->capacity() - st.in.back()->size() < len) {
    st.in_block = st.in_block == 0 ? kFirstBlock : std::min(2 * st.in_block, kMaxBlock);
    auto block = std::make_shared<Bytes>();
    block->reserve(std::max(st.in_block, len));
    st.in.push_back(std::move(block));
  }
  // Within the block's room: what a reader may be copying from it stays where it is.
  Bytes& last = *st.in.back();
  last.insert(last.end(), data, data + len);
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  ConnState& c = state_of(user_data);
  const auto st = peer_stream(c, id);
  if (!st || st->stopped_by_us || st->reset_code) {
    c.credit_due += len;  // nobody reads it
    return 0;
  }
  if (len > 0) {
    {
      std::lock_guard l(st->in_mu);
      append_received(*st, data, len);
      st->in_size += len;
    }
    c.rx_unread += len;
    if (c.readers_waiting > 0) c.ep->grow_window_if_held(c);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  st->readers.wake_all();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  (void)peer_stream(state_of(user_data), id);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  ConnState& c = state_of(user_data);
  c.unacked_out.erase(id);  // ngtcp2 is done with the stream's data
  const auto st = find(c, id);
  if (!st) return 0;
  st->closed = true;
  if (st->can_send && !st->reset_by_us && !st->fin_acked && !st->stop_code) {
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      st->stop_code = code;  // the peer stopped it (ngtcp2 answered with a reset of that code)
    } else {
      st->fin_acked = true;
    }
  }
  if (st->can_recv && !st->fin_received && !st->reset_code && !st->stopped_by_us) {
    st->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    std::lock_guard l(st->in_mu);
    st->in_dropped = true;
  }
  st->readers.wake_all();
  st->writers.wake_all();
  st->stop_watchers.wake_all();
  c.writers.wake_all();
  c.ep->retire_if_done(c, *st);  // or later, when the application is done with it
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  ConnState& c = state_of(user_data);
  auto st = find(c, id);
  if (!st) st = peer_stream(c, id);
  if (!st) return 0;
  st->reset_seen = true;
  if (st->reset_code || st->stopped_by_us) {
    c.ep->retire_if_done(c, *st);
    return 0;
  }
  st->reset_code = code;
  {
    // Unread bytes are dropped: their connection credit goes back.
    std::lock_guard l(st->in_mu);
    c.credit_due += st->in_size;
    c.rx_unread -= st->in_size;
    st->in.clear();
    st->in_front = 0;
    st->in_size = 0;
    st->in_dropped = true;
  }
  st->readers.wake_all();
  c.ep->retire_if_done(c, *st);
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  ConnState& c = state_of(user_data);
  const auto st = find(c, id);
  if (!st) return 0;
  st->acked = std::max(st->acked, offset + len);
  while (!st->out.empty() && st->out_base + st->out.front().size() <= st->acked) {
    st->out_base += st->out.front().size();
    if (c.spare_chunks.size() < kMaxSpareChunks) c.spare_chunks.push_back(std::move(st->out.front()));
    st->out.pop_front();
    if (st->next > 0) {
      --st->next;
    } else {  // cannot happen while acked <= sent; keeps the cursor on the front
      st->next_base = st->out_base;
    }
  }
  if (st->fin_sent && offset + len == st->written && (len == 0 || st->fin_with_data)) {
    st->fin_acked = true;
    st->stop_watchers.wake_all();
    c.ep->retire_if_done(c, *st);
  }
  return 0;
}

int extend_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data).open_waiters[0].wake_all();
  return 0;
}

int extend_local_uni_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data).open_waiters[1].wake_all();
  return 0;
}

int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  state_of(user_data).writers.wake_all();
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  state_of(user_data).got_stateless_reset = true;
  return 0;
}

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) {
  const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, len, nonce, noncelen, aad, aadlen);
  if (rv == 0 && tl_reading) ++tl_reading->decrypted;
  if (rv == 0 && tl_reading && len >= aead->max_overhead) {
    std::vector<StopSendingFrame> found;
    scan_stop_sending({dest, len - aead->max_overhead}, found);
    for (const auto& f : found) tl_reading->peer_stops.emplace_back(f.stream_id, f.code);
  }
  return rv;
}

}  // namespace

void install_stream_callbacks(ngtcp2_callbacks& cb) {
  cb.decrypt = decrypt_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.extend_max_local_streams_bidi = extend_local_bidi_cb;
  cb.extend_max_local_streams_uni = extend_local_uni_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
}

ReadingGuard::ReadingGuard(ConnState& c) { tl_reading = &c; }
ReadingGuard::~ReadingGuard() { tl_reading = nullptr; }

// A stream that both sides' transports and this side's application are done with leaves the table; a peer's
// stream gives the peer a new one of its kind (ngtcp2 leaves stream credit to the application, and does not
// always close a peer's stream that we stopped).
void EndpointCore::retire_if_done(ConnState& c, StreamRec& st) {
  if (!st.handed_out || st.retired) return;
  const bool app_done = !st.can_recv || st.end_read || st.stopped_by_us || st.reset_code;
  const bool recv_done = !st.can_recv || st.fin_received || st.reset_seen;
  const bool send_done = !st.can_send || st.fin_acked || st.reset_by_us || st.stop_code;
  if (!app_done || !(st.closed || (recv_done && send_done))) return;
  st.retired = true;
  if (st.can_send && !st.closed && st.acked < st.sent && !st.out.empty()) {
    c.unacked_out.insert_or_assign(st.id, std::move(st.out));
    st.out.clear();
  }
  if (auto it = c.streams.find(st.id); it != c.streams.end() && it->second.get() == &st) c.streams.erase(it);
  const bool ours = (st.id & 1) == (c.side == Side::Acceptor ? 1 : 0);
  if (!ours) ++c.streams_due[kind_of(st.id)];
  wake(c);
}

void EndpointCore::unblock_streams(ConnState& c) {
  for (auto& st : c.blocked) c.send_queue.push_back(std::move(st));
  c.blocked.clear();
}

// ngtcp2 grants connection credit only once about half the receive window has been read since its last grant.
// When unread data of streams the application is not reading holds half the window, a peer held by the
// connection limit could wait for ever although the application reads, or waits to read, another stream: the
// window then grows by half, up to twice its configured size in all (which bounds what a connection buffers).
// Checked when the application reads or drops data, when a read parks on an empty stream, and when stream data
// arrives while a read is parked (it may be the last data before the peer is held). Beyond that bound, unread
// streams holding more than one and a half windows can still hold the peer: the application has to read or
// stop them.
void EndpointCore::grow_window_if_held(ConnState& c) {
  const std::uint64_t window = c.transport.receive_window;
  if (2 * c.rx_unread < window || c.rx_bonus >= window) return;
  const std::uint64_t extra = std::min(window / 2, window - c.rx_bonus);
  c.rx_bonus += extra;
  c.credit_due += extra;
  wake(c);
}

void EndpointCore::consumed(ConnState& c, std::int64_t id, std::uint64_t n, bool stream_too) {
  c.rx_unread -= n;
  if (n == 0 || c.error || !c.conn) return;
  grow_window_if_held(c);
  if (stream_too) (void)ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  wake(c);
}

void EndpointCore::return_held_credit(ConnState& c, StreamRec& st) {
  std::uint64_t n = 0;
  {
    std::lock_guard l(st.in_mu);
    n = std::exchange(st.credit_held, 0);
  }
  if (n == 0) return;
  c.credit_held.fetch_sub(n, std::memory_order_relaxed);
  consumed(c, st.id, n, true);
}

void EndpointCore::return_held_credit(ConnState& c) {
  if (c.credit_held.load(std::memory_order_relaxed) == 0) return;
  for (auto& [id, st] : c.streams) return_held_credit(c, *st);
}

void EndpointCore::apply_peer_stops(ConnState& c) {
  for (const auto& [id, code] : c.peer_stops) {
    const auto st = find(c, id);
    if (!st || !st->can_send || st->reset_by_us || st->fin_acked || st->stop_code) continue;
    st->stop_code = code;
    st->writers.wake_all();
    st->stop_watchers.wake_all();
    retire_if_done(c, *st);
  }
  c.peer_stops.clear();
}

// Sends the packets the socket refused before, in order, until it refuses again. True when none is left.
bool EndpointCore::send_held(ConnState& c) {
  while (!c.held.empty()) {
    const ConnState::Held& h = c.held.front();
    const Transmit t{c.remote, std::span<const std::uint8_t>(h.data), h.segment};
    const auto r = socket->send_batch(std::span(&t, 1));
    if (!r && r.error() == std::errc::resource_unavailable_try_again) return false;
    c.held.pop_front();
  }
  return true;
}

// Hands buffered stream data (and FINs) to ngtcp2 and sends the packets it makes, until it has nothing more
// or is held by congestion control.
void EndpointCore::write_streams(ConnState& c, std::uint64_t ts) {
  if (c.credit_due > 0) {
    ngtcp2_conn_extend_max_offset(c.conn, c.credit_due);
    c.credit_due = 0;
  }
  if (c.streams_due[0] > 0) ngtcp2_conn_extend_max_streams_bidi(c.conn, std::exchange(c.streams_due[0], 0));
  if (c.streams_due[1] > 0) ngtcp2_conn_extend_max_streams_uni(c.conn, std::exchange(c.streams_due[1], 0));
  // Packets go out in batches of equal-sized datagrams (one GSO send where the socket has it); a shorter
  // packet ends a batch.
  const std::size_t payload = c.max_payload;
  std::vector<std::uint8_t>& batch = c.batch;
  batch.resize(kBatch * payload);
  std::size_t used = 0, count = 0, segment = 0;
  auto flush = [&] {
    if (count == 0) return;
    const Transmit t{c.remote, std::span<const std::uint8_t>(batch.data(), used), count > 1 ? segment : 0};
    if (c.held.empty()) {
      const auto r = socket->send_batch(std::span(&t, 1));
      // Other failures lose the datagrams, which is QUIC's to recover; a full socket holds them instead.
      if (r || r.error() != std::errc::resource_unavailable_try_again) {
        used = count = segment = 0;
        return;
      }
    }
    c.held.push_back(ConnState::Held{std::vector<std::uint8_t>(batch.begin(), batch.begin() + used), t.segment});
    used = count = segment = 0;
  };
  std::array<ngtcp2_vec, kMaxIov> iov;
  for (;;) {
    // Streams that cannot take part any more leave the queue.
    while (!c.send_queue.empty()) {
      StreamRec& f = *c.send_queue.front();
      if (!f.closed && !f.reset_by_us && !f.stop_code && (f.sent < f.written || (f.finish_asked && !f.fin_sent))) {
        break;
      }
      f.queued = false;
      c.send_queue.pop_front();
    }
    const std::shared_ptr<StreamRec> st = c.send_queue.empty() ? nullptr : c.send_queue.front();
    std::size_t n_iov = 0;
    std::uint64_t offered = 0;
    if (st) {
      std::uint64_t at = st->next_base;
      for (std::size_t i = st->next; i < st->out.size() && n_iov < kMaxIov; ++i) {
        const Bytes& b = st->out[i];
        const std::size_t skip = static_cast<std::size_t>(st->sent > at ? st->sent - at : 0);
        iov[n_iov++] = {const_cast<std::uint8_t*>(b.data()) + skip, b.size() - skip};
        offered += b.size() - skip;
        at += b.size();
      }
    }
    const bool fin = st && st->finish_asked && st->sent + offered == st->written;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch.data() + used, payload, &datalen,
                                                     flags, st ? st->id : -1, iov.data(), n_iov, ts);
    if (st && datalen >= 0) {
      const auto taken = static_cast<std::uint64_t>(datalen);
      st->sent += taken;
      c.unsent -= taken;
      while (st->next < st->out.size() && st->next_base + st->out[st->next].size() <= st->sent) {
        st->next_base += st->out[st->next].size();
        ++st->next;
      }
      if (fin && taken == offered) {
        st->fin_sent = true;
        st->fin_with_data = taken > 0;
      }
      if (taken > 0) {
        st->writers.wake_all();
        c.writers.wake_all();
      }
    }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // Held by flow control, of the stream or of the connection: tried again when the peer's next packet
      // may have brought credit.
      c.send_queue.pop_front();
      c.blocked.push_back(st);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_NOT_FOUND && !st->closed) {
      // A peer's stream opened by a later one: ngtcp2 takes data for it once its first frame came.
      c.send_queue.pop_front();
      c.blocked.push_back(st);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      st->queued = false;  // no longer writable
      c.send_queue.pop_front();
      continue;
    }
    if (n < 0) {
      flush();
      fail(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (count > 0 && size > segment) {
      // A longer packet cannot follow shorter ones in a batch: it starts the next.
      const std::size_t at = used;
      flush();
      std::memmove(batch.data(), batch.data() + at, size);
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    if (size < segment || count == kBatch) flush();
    // A stream that wrote its part moves to the back: streams share the packets.
    if (st && datalen > 0 && !c.send_queue.empty() && c.send_queue.front() == st && c.send_queue.size() > 1) {
      c.send_queue.pop_front();
      c.send_queue.push_back(st);
    }
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

// The connection ended: every stream wait ends with its error.
void EndpointCore::end_streams(ConnState& c) {
  for (auto& [id, st] : c.streams) {
    st->readers.wake_all();
    st->writers.wake_all();
    st->stop_watchers.wake_all();
  }
  for (int k = 0; k < 2; ++k) {
    c.open_waiters[k].wake_all();
    c.accept_waiters[k].wake_all();
  }
  c.writers.wake_all();
}

void EndpointCore::open_connection(ConnState& c) {
  c.opened = true;
  ++open;
}

}  // namespace pemu::quic::net::detail
