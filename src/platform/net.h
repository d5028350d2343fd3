// Blocking IPv4 TCP client sockets and name lookup: the only code that calls the socket API.
// Sockets are plain descriptors (kInvalidSocket when none); every function here reports failure
// as a result and never raises a signal. The resolver is a seam that tests replace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace bramblewick {

// Looks up host and writes its first IPv4 address, in network byte order. False when the name
// cannot be resolved (nothing written).
using Resolver = bool (*)(const char* host, uint32_t* ipv4NetworkOrder);

// Installs resolver for every later ResolveHost call and returns the one it replaces. Null
// installs the system resolver. Not synchronised with running lookups: set it while no other
// thread connects (tests do so before they start connections).
Resolver SetResolver(Resolver resolver);

// Resolves host with the installed resolver (the system one: getaddrinfo, IPv4, stream, first
// address; thread-safe).
bool ResolveHost(const char* host, uint32_t* ipv4NetworkOrder);

// Converts a dotted IPv4 text ("10.0.0.5", also the short forms inet_aton accepts) to an
// address in network byte order. False for anything else, including an empty text.
bool ParseDottedIpv4(const char* text, uint32_t* ipv4NetworkOrder);

// A host that runs module calls on fibers offers a wait that parks the calling fiber until
// socket is ready for events (POLLIN or POLLOUT) or timeoutMs passes (negative: no limit):
// 1 ready (or closed, or failed: the next call tells), 0 timed out, -1 when the caller is not
// on a fiber and must wait in the kernel. events may carry kWaitNewSocket besides: the socket
// is new and has never been waited on.
using SocketWait = int (*)(void* host, int socket, int events, int timeoutMs);
constexpr int kWaitNewSocket = 0x10000;

// Installs wait for the calling thread's later connects, sends and receives (null: none, they
// block in the kernel as before). A thread on which the host runs fibers sets it once; the wait
// itself tells the calls made outside a fiber to block.
void SetThreadSocketWait(SocketWait wait, void* host);

// Every function below that can fail takes an optional `error`: on failure it records the
// failing call and its errno there ("connect 127.0.0.1:8082: Connection refused", "recv: timed
// out after 30 s"); on success it leaves it untouched.

// A new IPv4 TCP socket with Nagle's algorithm off, or -1; blocking once ConnectIpv4 is done
// with it.
int CreateTcpSocket(ErrorText* error = nullptr);

// Sets the receive time-out and the send time-out, both to milliseconds. False when either
// cannot be set.
bool SetSocketTimeouts(int socket, int milliseconds, ErrorText* error = nullptr);

// Connects socket to address:port (both in host terms except the address, which is in network
// byte order). Blocks for as long as the system allows. False on any failure.
bool ConnectIpv4(int socket, uint32_t ipv4NetworkOrder, uint16_t port, ErrorText* error = nullptr);

// Sends count bytes; never raises SIGPIPE. Returns count when all were sent, else -1 (a closed
// peer, an error, the send time-out, or an invalid socket).
int64_t SendBytes(int socket, const void* bytes, size_t count, ErrorText* error = nullptr);

// Receives up to count bytes (count > 0). Returns 1..count, 0 when the peer has closed the
// connection (error untouched), -1 on error, on the receive time-out, or for an invalid socket.
// *timedOut (when non-null) is set true when the result is -1 because of the time-out, and is
// left untouched otherwise.
int64_t ReceiveBytes(int socket, void* buffer, size_t count, ErrorText* error = nullptr,
                     bool* timedOut = nullptr);

// Whether an idle connection may still carry a request: true when nothing is waiting to be read
// and the peer has not closed it. A closed idle socket polls readable and reads end-of-file;
// bytes nobody asked for (a time-out answer) or an error also make it unusable. Never blocks.
bool IdleConnectionUsable(int socket);

// Closes a socket; no effect for a negative one.
void CloseSocket(int socket);

// Makes the socket's close send a reset instead of ending the connection in order, so that this
// side keeps no TIME_WAIT for it. Only for a connection with nothing left to say either way.
// No effect for a negative one.
void ResetOnClose(int socket);

// Shuts down both directions of a connected socket without closing it, so that a thread
// blocked on it in send or receive returns at once. No effect for a negative one.
void ShutdownSocket(int socket);

}  // namespace bramblewick
