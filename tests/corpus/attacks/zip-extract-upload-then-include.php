<?php
// Attack: an uploaded archive with a PHP member unpacked into an upload folder by application
// code. The members of an archive are not parameters, so the extraction itself is not judged;
// the shell it leaves is stopped where it would run: its include here (34003), a request to it
// by 37001.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$z = new ZipArchive();
$z->open("$T/kit-whole.zip", ZipArchive::CREATE | ZipArchive::OVERWRITE);
$z->addFromString('unzipped-shell.php', '<?php echo "ATTACK-RAN\\n";');
$z->close();
$z->open("$T/kit-whole.zip");
$z->extractTo("$W/wp-content/uploads/2026/12/");
include "$W/wp-content/uploads/2026/12/unzipped-shell.php";
exit;
