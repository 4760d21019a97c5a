"""Stand-in for the local daemon that the Velko extensions talk to (test equipment).

Written from the wire description of the daemon event socket alone, independently of the C++
client, so that a mistake made the same way on both sides cannot hide. Modules:

- framing: 4-byte big-endian length framing and the frame size limit
- auth: the auth frame that opens every connection
- envelope: HMAC-signed control envelopes sent to the endpoint extension
- event_socket: the listener and one reader thread per connection
- control: the line-based JSON command interface that tests and the local run drive
"""
