#pragma once
// OpenSSL's process-wide state, made before the client's first connection.

namespace skyvane::client {

// Runs one TLS handshake between two in-memory endpoints (a throwaway P-256 key and certificate),
// and a record each way, so that OpenSSL's process-wide tables are made now: algorithm names,
// the methods each handshake fetches and their query cache, decoders, the random generators.
//
// Made during the first fetch instead, they land among the transient state of every connection
// that fetch holds at once (a thousand, over HTTP/1.1 or through proxy tunnels), and as live
// blocks scattered over pages otherwise freed they keep those pages resident for good: about
// 3 MiB at 1,000 stations. Made first, they sit together at the bottom of the heap of the
// thread that calls this. Returns whether the handshake completed (it costs a few milliseconds);
// leaves no error on OpenSSL's queue. Call it on the thread that will open the connections,
// before the first.
bool WarmTls();

}  // namespace skyvane::client
