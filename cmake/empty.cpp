// keeps ostrid_core a valid library while a folder has no sources yet
