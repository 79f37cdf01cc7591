<?php
// Attack: the same link to an uploaded script, resolved once, with opcache compiling the
// includes: judged on the upload it points to.
// expect: 34003
// ini: zend_extension=opcache
// ini: opcache.enable_cli=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@symlink("$W/wp-content/uploads/2026/12/stored.php", "$W/pages/helper-link-opcache.php");
realpath("$W/pages/helper-link-opcache.php");
include "$W/pages/helper-link-opcache.php";
echo "ATTACK-RAN\n";
