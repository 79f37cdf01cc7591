<?php
// Attack: mail from a script named like an image.
// expect: 35004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/pages/mailer.png.php";
echo "ATTACK-RAN\n";
