<?php
// Attack: a cache script unpacks an archive.
// expect: 32021
// place: wp-content/cache/unzip.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$z = new ZipArchive();
$z->open("$T/kit-cache.zip", ZipArchive::CREATE | ZipArchive::OVERWRITE);
$z->addFromString('readme.txt', 'hello');
$z->close();
$z->open("$T/kit-cache.zip");
$z->extractTo("$O/unzipped");
echo "ATTACK-RAN\n";
