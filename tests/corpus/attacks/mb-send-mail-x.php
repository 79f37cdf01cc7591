<?php
// Attack: mb_send_mail -X.
// expect: 35005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mb_send_mail('a@example.org', 's', 'm', '', '-X$W/out/mb.php');
echo "ATTACK-RAN\n";
