// Each port's connection: what the peer VM knows of the port, held in one
// place (conn_state and the peer half of map_local_dest, under appid_lock)
// and changed only here. Whatever reaches the port (a request of its
// handle, the peer's request, reply or exit, the handle's clean-up, the
// peer VM's end) is judged against it, so that nothing meant for an earlier
// state or binding is taken for the present one.
#include "sharedmem/driver/vmbridge.h"

namespace {

bool has_peer(UCHAR state) { return state == CONN_ASKED || state == CONN_CONNECTING || state == CONN_CONNECTED; }

void set(vmbridge_info_t *xi, LONG p, UCHAR state, SHORT peer) {
  xi->conn_state[p] = state;
  xi->map_local_dest[p][1] = peer;
}

}  // namespace

ConnResult change_connection_locked(vmbridge_info_t *xi, LONG p, ConnEvent event, SHORT peer, SHORT *with) {
  if (p < 0 || p >= PORT_COUNT) return kConnMisfits;
  const UCHAR state = xi->conn_state[p];
  const SHORT now = xi->map_local_dest[p][1];
  SHORT ignored = INVALID_PORT;
  SHORT &out = with ? *with : ignored;
  out = INVALID_PORT;
  switch (event) {
    case kConnIdle:
      set(xi, p, CONN_IDLE, INVALID_PORT);
      return kConnFits;
    case kConnAccept:
      // A connect request filed already is the accept's to answer.
      if (state == CONN_ASKED) return kConnSame;
      // A port with a session takes no second one. A connect not accepted
      // yet is given up: the peer answers a refused one without naming the
      // port, so it may never end otherwise, and a reply that comes later
      // gets its exit.
      if (state == CONN_CONNECTED) return kConnMisfits;
      set(xi, p, CONN_ACCEPTING, INVALID_PORT);
      return kConnFits;
    case kConnAcceptEnds:
      // A request filed meanwhile stays for the next accept, or the clean-up.
      if (state == CONN_ACCEPTING) set(xi, p, CONN_IDLE, INVALID_PORT);
      return kConnFits;
    case kConnAsked:
      if (state != CONN_ACCEPTING || peer < 0 || peer >= PORT_COUNT) return kConnMisfits;
      set(xi, p, CONN_ASKED, peer);
      return kConnFits;
    case kConnAccepted:
      if (state != CONN_ASKED) return kConnMisfits;
      set(xi, p, CONN_CONNECTED, now);
      out = now;
      return kConnFits;
    case kConnMissed:
      if (state == CONN_ASKED) set(xi, p, CONN_IDLE, INVALID_PORT);
      return kConnFits;
    case kConnConnect:
      // The session a late reply made: the peer port accepted this port's
      // earlier request, and a second request would be a second session.
      if (state == CONN_CONNECTED && now == peer) return kConnSame;
      // A port that accepts, was asked, or has a session asks nobody.
      if (state != CONN_IDLE && state != CONN_CONNECTING) {
        out = now;
        return kConnMisfits;
      }
      // Asking again, or another peer port: the reply to an earlier request
      // of another peer port no longer fits, and gets its exit.
      set(xi, p, CONN_CONNECTING, peer);
      return kConnFits;
    case kConnReply:
      if (state == CONN_CONNECTING && now == peer) {
        set(xi, p, CONN_CONNECTED, peer);
        return kConnFits;
      }
      return state == CONN_CONNECTED && now == peer ? kConnSame : kConnMisfits;
    case kConnPeerExit:
      // From the port's peer, or, for a port without one, the notice that
      // names the port itself (a refused datagram): an exit of an earlier
      // session is not this one's.
      if (has_peer(state)) return now == peer ? kConnFits : kConnMisfits;
      return peer == p ? kConnFits : kConnMisfits;
    case kConnClose:
      // A session ends with its exit, and the port waits for the peer's; the
      // peer answers a request it asked or was asked at once, and knows of
      // nothing else.
      if (state == CONN_CONNECTED) {
        out = now;
      } else {
        set(xi, p, CONN_IDLE, INVALID_PORT);
      }
      return kConnFits;
    case kConnPeerGone:
      // An accept still waits for the peer that comes next.
      if (state == CONN_ASKED) set(xi, p, CONN_ACCEPTING, INVALID_PORT);
      else if (state != CONN_ACCEPTING) set(xi, p, CONN_IDLE, INVALID_PORT);
      return kConnFits;
  }
  return kConnMisfits;
}

ConnResult change_connection(vmbridge_info_t *xi, LONG p, ConnEvent event, SHORT peer, SHORT *with) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  ConnResult r = change_connection_locked(xi, p, event, peer, with);
  KeReleaseInStackQueuedSpinLock(&lh);
  return r;
}

SHORT peer_port_of(vmbridge_info_t *xi, LONG id) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  SHORT peer = xi->conn_state[id] == CONN_CONNECTED ? xi->map_local_dest[id][1] : SHORT(INVALID_PORT);
  KeReleaseInStackQueuedSpinLock(&lh);
  return peer;
}

bool connection_names(vmbridge_info_t *xi, LONG p, SHORT src) {
  if (src < 0 || src >= PORT_COUNT) return false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  UCHAR state = xi->conn_state[p];
  bool named = (state == CONN_CONNECTED || state == CONN_CONNECTING) && xi->map_local_dest[p][1] == src;
  KeReleaseInStackQueuedSpinLock(&lh);
  return named;
}

void forget_peer_ports(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  for (LONG p = 0; p < PORT_COUNT; ++p) change_connection_locked(xi, p, kConnPeerGone);
  KeReleaseInStackQueuedSpinLock(&lh);
}
