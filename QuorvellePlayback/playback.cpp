// libQuorvellePlayback: the live preview that the desktop shell loads. The document,
// composition, compositor and media reading it plays with live in the static core
// beside it; its C interface is added here.
