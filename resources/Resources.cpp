// The glyphs and help pages are compiled into this library's resources.
