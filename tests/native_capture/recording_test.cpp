// Black-box recordings: filled in with the recording itself.
