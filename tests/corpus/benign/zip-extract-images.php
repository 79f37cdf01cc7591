<?php
// Look-alike: ZipArchive unpacking a gallery of images into an upload folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$z = new ZipArchive();
$z->open("$T/gallery.zip", ZipArchive::CREATE | ZipArchive::OVERWRITE);
$z->addFromString('photo.jpg', "\xff\xd8\xff\xe0 photo");
$z->addFromString('thumbs/photo.png', "\x89PNG thumb");
$z->close();
$z->open("$T/gallery.zip");
$z->extractTo("$W/wp-content/uploads/2026/12/gallery/");
$z->extractTo("$W/wp-content/uploads/2026/12/one/", 'photo.jpg');
$z->close();
echo "BENIGN-OK\n";
